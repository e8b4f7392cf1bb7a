/*
 * Turns Unix seconds into local date and time text for display. The seconds become a broken-down
 * local time, the locale's time form loses its seconds, and strftime fills in both using that same
 * locale. A time that cannot be converted or formatted gives none.
 */
#include "pairing_date.hpp"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <ctime>
#include <limits>
#include <string_view>

namespace corvane::hosting {

namespace {

// The user's time-of-day form (the locale's own, from LC_ALL, LC_TIME or LANG) without its
// seconds: "%H:%M:%S" becomes "%H:%M", "%I:%M:%S %p" becomes "%I:%M %p".
std::string time_without_seconds(locale_t locale) {
    std::string form = locale ? ::nl_langinfo_l(T_FMT, locale) : "%H:%M:%S";
    // Composite forms hide their seconds, so they are spelled out first: "%T" becomes "%H:%M:%S",
    // then "%H:%M".
    for (const auto& [short_form, long_form] :
         std::array<std::pair<std::string_view, std::string_view>, 2>{{{"%r", "%I:%M:%S %p"}, {"%T", "%H:%M:%S"}}}) {
        for (auto at = form.find(short_form); at != std::string::npos; at = form.find(short_form)) {
            form.replace(at, short_form.size(), long_form);
        }
    }
    // The bare "%S" comes last; tried first, it would leave "%H:%M:" with a dangling colon.
    for (const std::string_view seconds : {":%S", ".%S", "%S"}) {
        if (const auto at = form.find(seconds); at != std::string::npos) {
            form.erase(at, seconds.size());
            break;
        }
    }
    if (form.empty()) form = "%H:%M";
    return form;
}

// Owns the user's locale for one formatting.
struct UserLocale {
    UserLocale() : locale(::newlocale(LC_ALL_MASK, "", nullptr)) {
        // The environment may name a locale that is not installed; "C" then stands in.
        if (!locale) locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    }
    ~UserLocale() {
        if (locale) ::freelocale(locale);
    }
    // A copy would free the same locale twice.
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;
    locale_t locale;
};

}  // namespace

std::optional<std::string> paired_date_text(std::uint64_t unix_seconds) {
    // Beyond this limit the cast to the signed time_t would not keep the value.
    if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return std::nullopt;
    const auto time = static_cast<std::time_t>(unix_seconds);
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&time, &local)) return std::nullopt;

    const UserLocale user;
    const auto form = "%b %-d, %Y " + time_without_seconds(user.locale);
    std::array<char, 128> text{};
    const auto size = user.locale ? ::strftime_l(text.data(), text.size(), form.c_str(), &local, user.locale)
                                  : std::strftime(text.data(), text.size(), form.c_str(), &local);
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (size == 0) return std::nullopt;
    return std::string(text.data(), size);
}

}  // namespace corvane::hosting

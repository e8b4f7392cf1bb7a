#include "corvane/base/log_format.hpp"

#include "corvane/base/text.hpp"

#include <fmt/format.h>

namespace corvane::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return kReset;
}

std::string utc_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "?????";
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour) {
    // A message may carry a peer's words (a device's name, a reason): a line break in them must
    // not start a line of its own that reads as the host's, nor an escape sequence move a
    // terminal, nor a right-to-left override turn the rest of the line round.
    const std::string text = escape_log_text(message);
    if (!colour) {
        return fmt::format("{} {} {}: {}\n", utc_text(time), level_text(level), target, text);
    }
    return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", kDim, utc_text(time), kReset, level_colour(level),
                       level_text(level), kReset, kDim, target, kReset, text);
}

}  // namespace corvane::log

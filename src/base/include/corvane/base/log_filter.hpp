#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/base/log.hpp"

// Which log events pass: a list of directives read from comma-separated text.
//
// A directive is one of
//   LEVEL           the level for every target no other directive names
//   TARGET          every level of that target
//   TARGET=LEVEL    that level and above for that target
// where LEVEL is trace, debug, info, warn, error or off (any letter case) and TARGET is a module
// path: names of letters, digits and "_" joined by "::". A target directive covers the target
// itself and every path below it ("corvane" covers "corvane::session", not "corvane_client").
// The most specific directive decides; of two directives for one target the later one counts.
// An event that no directive covers does not pass, so a filter without directives is silent.
namespace corvane::log {

// The environment variable that holds the filter directives.
inline constexpr std::string_view kFilterVariable = "CORVANE_LOG";
// Default directives of the host and the one-shot commands, and of the window.
inline constexpr std::string_view kHostDirectives = "corvane=info,vererav=info";
inline constexpr std::string_view kWindowDirectives = "corvane_client=info,jexclient=info,vererav=warn";

enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
    std::string target;  // empty: every target
    LevelFilter level = LevelFilter::Trace;

    friend bool operator==(const Directive&, const Directive&) = default;
};

// One directive, without blanks around it; the error says what is wrong with it.
Result<Directive> parse_directive(std::string_view text);

class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives);

    bool enabled(Level level, std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Every directive of the text, or the first one's error. Items are trimmed of blanks; empty
// items (",,", a trailing comma, an empty text) are skipped.
Result<Filter> parse_filter_strict(std::string_view text);

// The directives of the text that parse; each one that does not is handed to `report` with
// its error and skipped.
Filter parse_filter_lenient(std::string_view text,
                            const std::function<void(std::string_view directive, const Error& error)>& report);

// The process's filter: the variable's text alone when it is set, is text and parses whole
// (set but empty means no directive: nothing passes); otherwise the defaults, read leniently,
// each bad default directive reported on `report` as "ignoring `{}`: {}\n". A faulty variable
// is dropped without a word.
Filter choose_filter(const std::optional<std::string>& variable, std::string_view defaults,
                     const std::function<void(std::string_view line)>& report);

}  // namespace corvane::log

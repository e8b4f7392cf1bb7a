#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "corvane/base/local_time_text.hpp"

// What the program's words say of a host that holds its pipe and does not answer: the moment
// they name after "has not answered since", as a person reads it.
namespace corvane::test {

// The moment a text names after "not answered since " (the time of day, with its date where the
// day has changed); none when it names none.
inline std::optional<std::string> silent_since_named(const std::string& text) {
    static const std::regex named("not answered since ((\\d{4}-\\d\\d-\\d\\d )?\\d\\d:\\d\\d:\\d\\d)");
    std::smatch found;
    if (!std::regex_search(text, found, named)) return std::nullopt;
    return found[1].str();
}

// Whether that moment is one of the whole seconds from `from` to `to`, as the words show them: a
// stopped host's own mark of when it last could answer lies a moment before it was stopped.
inline bool names_a_moment_within(const std::string& moment, std::chrono::system_clock::time_point from,
                                  std::chrono::system_clock::time_point to) {
    const auto now = std::chrono::system_clock::now();
    for (auto at = std::chrono::floor<std::chrono::seconds>(from); at <= to; at += std::chrono::seconds(1)) {
        if (local_time_text(at, now) == moment) return true;
    }
    return false;
}

}  // namespace corvane::test

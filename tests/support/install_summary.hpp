#pragma once

#include <regex>
#include <string>
#include <vector>

#include "corvane/platform/command_line.hpp"

namespace corvane::test {

// The route to pair that the summary of `corvane install` prints for an administrator: the
// program and its words, as the printed line's quoting gives them; empty when the summary
// prints none.
inline std::vector<std::string> printed_pairing_route(const std::string& summary) {
    static const std::regex route(R"(\nadministrator first\)\. Or as root \(a root console, or sudo\):\n  ([^\n]+)\n)");
    std::smatch found;
    if (!std::regex_search(summary, found, route)) return {};
    return platform::split_command_line(found[1].str());
}

}  // namespace corvane::test

#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvane/base/log.hpp"

namespace corvane::log {

// The level as the five characters of a log line: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// One event as one log line, its line break included:
//   2024-05-06T07:08:09.012345Z  INFO corvane::session: session: started
// The time is UTC with six fraction digits. With `colour` the time and the target are dimmed
// and the level coloured; taking the escape sequences out gives the plain line back.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

}  // namespace corvane::log

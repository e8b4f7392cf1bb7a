#pragma once

#include <chrono>
#include <string>

namespace corvane {

// A moment as a person at this PC reads it: the local time of day ("18:40:12") when it fell on
// the local day of `now`, else the local date and time ("2026-12-16 18:40:12").
std::string local_time_text(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now);

}  // namespace corvane

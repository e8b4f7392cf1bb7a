#pragma once

#include <atomic>
#include <chrono>

namespace corvane::host {

// Sleeps for the duration, in steps, until the stop flag is set: a sound thread pausing after a
// failure never makes the dropping of its handle wait the whole pause.
void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration,
                          std::chrono::milliseconds step);

}  // namespace corvane::host

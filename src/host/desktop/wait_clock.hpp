#pragma once

#include <functional>
#include <thread>

#include "corvane/base/timer.hpp"

namespace corvane::host {

// Where work on a blocking thread reads the time and waits; tests step a clock of their own.
struct WaitClock {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(Clock::duration)> sleep = [](Clock::duration duration) { std::this_thread::sleep_for(duration); };
};

}  // namespace corvane::host

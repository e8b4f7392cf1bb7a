#pragma once

#include <chrono>
#include <functional>

#include "corvane/base/timer.hpp"

namespace corvane::host {

// Where the input injection reads the time; tests step a clock of their own.
using InputClock = std::function<Clock::time_point()>;

inline InputClock steady_input_clock() {
    return [] { return Clock::now(); };
}

// Moves the calling thread to the desktop showing before it injects or reads the pointer
// (`follow_input_desktop` of the process); tests count the calls.
using FollowDesktop = std::function<void()>;

// The input injection's durations, with the system's values.
struct InputTimes {
    // At most one pointer-move summary line per interval.
    Clock::duration summary_interval = std::chrono::milliseconds(500);
    // At most one warning per interval about input the system refused.
    Clock::duration refusal_report_interval = std::chrono::seconds(5);
    // The longest wait for the injector thread's answer (the pointer position, a completion).
    Clock::duration reply_wait = std::chrono::milliseconds(500);
    // A push against a display edge adds up while it lasts no longer than this.
    Clock::duration push_window = std::chrono::milliseconds(100);
    // The pointer does not cross again this soon after the stream followed it.
    Clock::duration crossing_pause = std::chrono::milliseconds(600);
};

}  // namespace corvane::host

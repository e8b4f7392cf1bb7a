#pragma once

#include <functional>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"

namespace corvane::host {

// Where a session task reads the time and waits for it; tests run a task on time of their own.
// Every wait is cancellable.
struct TaskClock {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<asio::awaitable<void>(Clock::time_point)> sleep_until = [](Clock::time_point deadline) {
        return corvane::sleep_until(deadline);
    };
};

}  // namespace corvane::host

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "corvane/base/asio.hpp"
#include "corvane/base/watch.hpp"

namespace corvane::host {

// Wakes every task that waits on it at that moment. A wake-up is not stored: a task that starts
// waiting afterwards waits for the next one.
class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void wake_all();
    // Ends at the next wake_all after the call; cancellable like any wait.
    asio::awaitable<void> wait();
    // The wake-ups so far. Taken before a task looks at what a wake-up announces, it lets
    // `wait_since` end at once for a wake-up that came while the task was busy, which `wait`
    // would miss.
    std::uint64_t wakes() const;
    // Ends at once when there was a wake-up after `seen` (a value of `wakes`), else at the next.
    asio::awaitable<void> wait_since(std::uint64_t seen);
    // Tasks in `wait` now (a wake-up from now on reaches them).
    std::size_t waiters() const;

private:
    mutable std::mutex mutex_;  // guards the count and both ends of the cell
    std::uint64_t wakes_ = 0;
    std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> cell_ = watch<std::uint64_t>(0);
};

}  // namespace corvane::host

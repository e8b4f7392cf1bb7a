#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::host {

// A frame source's stop request. The source reads it between steps; a source that sleeps
// (between set-ups, before the next pattern frame) wakes for it at once.
class StopFlag {
public:
    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    // Sleeps until `deadline` or until the flag is set; true when it is set.
    bool sleep_until(std::chrono::steady_clock::time_point deadline) const;
    // Sleeps until the flag is set.
    void wait() const;

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;  // pairs the wake-up with the sleepers' check of the flag
    mutable std::condition_variable woken_;
};

}  // namespace corvane::host

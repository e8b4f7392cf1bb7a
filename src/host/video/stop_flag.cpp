/*
 * Sets a flag and wakes its sleepers. The store happens under the mutex, so it cannot slip between
 * a sleeper's check and its wait, losing the wake-up.
 */
#include "video/stop_flag.hpp"

namespace corvane::host {

void StopFlag::set() {
    {
        const std::lock_guard lock(mutex_);
        set_.store(true, std::memory_order_release);
    }
    woken_.notify_all();
}

bool StopFlag::sleep_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return woken_.wait_until(lock, deadline, [&] { return is_set(); });
}

void StopFlag::wait() const {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [&] { return is_set(); });
}

}  // namespace corvane::host

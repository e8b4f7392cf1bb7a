#include "session/wake_signal.hpp"

#include <optional>

namespace corvane::host {

void WakeSignal::wake_all() {
    const std::lock_guard lock(mutex_);
    cell_.first.send(++wakes_);
}

asio::awaitable<void> WakeSignal::wait() {
    // A reader of its own that has seen the wake-ups so far: only a later one ends the wait.
    std::optional<WatchReceiver<std::uint64_t>> mine;
    {
        const std::lock_guard lock(mutex_);
        mine.emplace(cell_.second);
        mine->mark_seen();
    }
    co_await mine->changed();
}

std::uint64_t WakeSignal::wakes() const {
    const std::lock_guard lock(mutex_);
    return wakes_;
}

asio::awaitable<void> WakeSignal::wait_since(std::uint64_t seen) {
    std::optional<WatchReceiver<std::uint64_t>> mine;
    {
        const std::lock_guard lock(mutex_);
        if (wakes_ != seen) co_return;
        mine.emplace(cell_.second);
        mine->mark_seen();
    }
    co_await mine->changed();
}

std::size_t WakeSignal::waiters() const {
    const std::lock_guard lock(mutex_);
    return cell_.first.receiver_count() - 1;
}

}  // namespace corvane::host

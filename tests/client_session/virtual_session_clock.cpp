/*
 * Keeps virtual time and the list of waits on it under one mutex. A sleeping coroutine adds a
 * waiter with its deadline and then awaits a one-shot channel; moving time takes the due waiters
 * out of the list and sends on their channels. A caller can ask for the next deadline and step
 * exactly to it.
 */
#include "virtual_session_clock.hpp"

#include <algorithm>

namespace corvane::client::testing {

Clock::time_point VirtualSessionClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::duration VirtualSessionClock::elapsed() const { return now() - start_; }

std::uint64_t VirtualSessionClock::unix_time_micros() const {
    return kUnixStartMicros + static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed()).count());
}

asio::awaitable<void> VirtualSessionClock::sleep_for(Clock::duration duration) {
    auto [wake, woken] = oneshot<bool>();
    {
        // The lock ends with this block, before the co_await: held across it, it would block the
        // call that is to end the wait.
        std::lock_guard lock(mutex_);
        // A negative duration counts as zero, and even a zero wait lasts until time is next
        // advanced. The order number settles ties between equal deadlines.
        waiters_.push_back(Waiter{now_ + std::max(duration, Clock::duration::zero()), next_order_++, std::move(wake)});
    }
    co_await woken.recv();
}

std::optional<Clock::time_point> VirtualSessionClock::next_deadline() {
    std::lock_guard lock(mutex_);
    // A wait that was cancelled has let go of its end: it no longer counts.
    std::erase_if(waiters_, [](const Waiter& waiter) { return waiter.wake.is_closed(); });
    if (waiters_.empty()) return std::nullopt;
    return std::ranges::min_element(waiters_, {}, &Waiter::deadline)->deadline;
}

bool VirtualSessionClock::advance_to(Clock::time_point to, bool only_first) {
    std::vector<Waiter> due;
    {
        std::lock_guard lock(mutex_);
        std::ranges::sort(waiters_, [](const Waiter& a, const Waiter& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
        auto end = waiters_.begin();
        // With waits at 5, 5 and 8 s, moving to 10 s with only_first takes both at 5 s and leaves
        // time at 5 s; without it, all three are taken and time stands at 10 s.
        while (end != waiters_.end() && end->deadline <= to && (!only_first || end->deadline == waiters_.front().deadline)) {
            ++end;
        }
        due.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(end));
        waiters_.erase(waiters_.begin(), end);
        const Clock::time_point target = only_first && !due.empty() ? due.front().deadline : to;
        now_ = std::max(now_, target);
    }
    // Sent after the lock is released and time has moved, so a woken coroutine reads the new time
    // and can start another wait without meeting a held mutex.
    for (Waiter& waiter : due) waiter.wake.send(true);
    return !due.empty();
}

}  // namespace corvane::client::testing

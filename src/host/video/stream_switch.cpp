/*
 * Passes numbered switch requests to one pipeline thread and its results back to the waiters. Two
 * rising numbers carry the state: a ticket is open while it is above `finished_`, and `requested_`
 * is the newest. Both kinds of waiter check their condition under the lock, release it and sleep
 * on one shared wake word, so each wake-up makes them all check again.
 */
#include "video/stream_switch.hpp"

#include <algorithm>

namespace corvane::host {

std::uint64_t StreamSwitch::request_switch(std::uint32_t bits) {
    const std::lock_guard guard(lock_);
    requested_ += 1;
    // Only rebuild requests move this mark, so asking just to send something does not supersede a
    // build under way.
    if (bits & SWITCH_REBUILD) last_rebuild_ = requested_;
    merge_bits(bits);
    wake_all();
    return requested_;
}

bool StreamSwitch::switch_pending() const {
    const std::lock_guard guard(lock_);
    return requested_ > finished_;
}

std::uint64_t StreamSwitch::latest_switch() const {
    const std::lock_guard guard(lock_);
    return requested_;
}

bool StreamSwitch::wait_switch_done(std::uint64_t ticket) const {
    std::unique_lock guard(lock_);
    while (finished_ < ticket && !closed_) {
        const auto seen = wake_count_.load();
        guard.unlock();
        sleep_from(seen);
        guard.lock();
    }
    // A ticket finished before the mailbox closed still reports the rebuild outcome.
    return finished_ >= ticket && succeeded_;
}

bool StreamSwitch::switch_superseded(std::uint64_t ticket) const {
    const std::lock_guard guard(lock_);
    return closed_ || last_rebuild_ > ticket;
}

SwitchRequest StreamSwitch::wait_switch_request() {
    std::unique_lock guard(lock_);
    while (!closed_ && requested_ <= finished_) {
        const auto seen = wake_count_.load();
        guard.unlock();
        sleep_from(seen);
        guard.lock();
    }
    if (closed_) return SwitchClosed{};
    // With tickets 3, 4 and 5 open this takes 5, and finishing 5 finishes the other two.
    const SwitchTicket taken{requested_, rebuild_, send_stream_, send_displays_};
    rebuild_ = send_stream_ = send_displays_ = false;
    return taken;
}

void StreamSwitch::add_switch_flags(std::uint32_t bits) {
    const std::lock_guard guard(lock_);
    merge_bits(bits);
}

void StreamSwitch::finish_switch(std::uint64_t ticket, SwitchOutcome outcome) {
    const std::lock_guard guard(lock_);
    // The maximum keeps a late call for an older ticket from reopening finished ones.
    finished_ = std::max(finished_, ticket);
    if (outcome != SwitchOutcome::NoRebuild) succeeded_ = outcome == SwitchOutcome::Succeeded;
    wake_all();
}

void StreamSwitch::close_switch() {
    {
        const std::lock_guard guard(lock_);
        closed_ = true;
    }
    wake_all();
}

void StreamSwitch::merge_bits(std::uint32_t bits) {
    rebuild_ = rebuild_ || (bits & SWITCH_REBUILD) != 0;
    send_stream_ = send_stream_ || (bits & SWITCH_SEND_STREAM) != 0;
    send_displays_ = send_displays_ || (bits & SWITCH_SEND_DISPLAYS) != 0;
}

void StreamSwitch::wake_all() {
    wake_count_.fetch_add(1);
    wake_count_.notify_all();
}

void StreamSwitch::sleep_from(std::uint32_t seen) const { wake_count_.wait(seen); }

}  // namespace corvane::host

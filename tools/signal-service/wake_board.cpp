/*
 * Keeps the listeners of each wake id in a map of lists, with a count per client address and one
 * for the whole board. The three change together when a listener is added or removed, so the
 * limits can be checked without walking the lists.
 */
#include "wake_board.hpp"

#include <algorithm>

namespace corvane::signal {

WakeBoard::Refusal WakeBoard::can_listen(const std::string& wake_id, const boost::asio::ip::address& address) const {
    if (count_ >= limits_.max_listeners) return Refusal::Full;
    const auto held = per_address_.find(address);
    if (held != per_address_.end() && held->second >= limits_.max_per_address) return Refusal::AddressFull;
    const auto it = listeners_.find(wake_id);
    // Only a new id is held to the limit on ids; a known one is held to its own limit on
    // listeners.
    if (it == listeners_.end()) return listeners_.size() < limits_.max_ids ? Refusal::None : Refusal::Full;
    return it->second.size() < limits_.max_per_id ? Refusal::None : Refusal::IdFull;
}

// Checks no limit itself, so can_listen must be asked first.
void WakeBoard::listen(const std::string& wake_id, const boost::asio::ip::address& address,
                       std::shared_ptr<Member> listener, TimePoint now) {
    listeners_[wake_id].push_back(Listener{std::move(listener), address, now});
    ++per_address_[address];
    ++count_;
}

void WakeBoard::stop_listening(const std::string& wake_id, const Member* listener) {
    auto it = listeners_.find(wake_id);
    if (it == listeners_.end()) return;
    auto& held = it->second;
    const auto gone = std::ranges::find_if(held, [&](const Listener& entry) { return entry.member.get() == listener; });
    if (gone == held.end()) return;
    // The counts are settled before the erase below, which invalidates the entry the address is
    // read from.
    if (--per_address_[gone->address] == 0) per_address_.erase(gone->address);
    --count_;
    held.erase(gone);
    if (held.empty()) listeners_.erase(it);
}

bool WakeBoard::wake(const std::string& wake_id, TimePoint now) {
    auto it = listeners_.find(wake_id);
    if (it == listeners_.end()) return false;
    for (auto& listener : it->second) {
        listener.member->send_text(std::string(kWakeText));
        // Being woken restarts the listener's time, just as listening anew would.
        listener.last_heard = now;
    }
    return true;
}

std::optional<WakeBoard::TimePoint> WakeBoard::last_heard(const std::string& wake_id, const Member* listener) const {
    const auto it = listeners_.find(wake_id);
    if (it == listeners_.end()) return std::nullopt;
    for (const auto& entry : it->second) {
        if (entry.member.get() == listener) return entry.last_heard;
    }
    return std::nullopt;
}

}  // namespace corvane::signal

#include "wake_board.hpp"

#include <algorithm>

namespace corvane::signal {

bool WakeBoard::can_listen(const std::string& wake_id) const {
    auto it = listeners_.find(wake_id);
    if (it == listeners_.end()) return listeners_.size() < max_ids_;
    return it->second.size() < max_per_id_;
}

void WakeBoard::listen(const std::string& wake_id, std::shared_ptr<Member> listener) {
    listeners_[wake_id].push_back(std::move(listener));
}

void WakeBoard::stop_listening(const std::string& wake_id, const Member* listener) {
    auto it = listeners_.find(wake_id);
    if (it == listeners_.end()) return;
    std::erase_if(it->second, [&](const auto& held) { return held.get() == listener; });
    if (it->second.empty()) listeners_.erase(it);
}

bool WakeBoard::wake(const std::string& wake_id) {
    auto it = listeners_.find(wake_id);
    if (it == listeners_.end()) return false;
    for (const auto& listener : it->second) listener->send_text(std::string(kWakeText));
    return true;
}

}  // namespace corvane::signal

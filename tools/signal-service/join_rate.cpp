/*
 * Limits how often an address takes seats by keeping one time point per address instead of a
 * counter: try_take() moves it one interval() on per seat and refuses while it lies too far ahead
 * of now.
 */
#include "join_rate.hpp"

#include <algorithm>
#include <limits>

namespace corvane::signal {

JoinRate::Duration JoinRate::interval() const {
    if (limits_.per_minute == 0) return std::chrono::hours(24);
    return std::chrono::duration_cast<Duration>(std::chrono::minutes(1)) / limits_.per_minute;
}

bool JoinRate::try_take(const boost::asio::ip::address& address, TimePoint now) {
    if (limits_.burst == 0) return false;
    auto found = whole_at_.find(address);
    if (found == whole_at_.end()) {
        if (whole_at_.size() >= kMaxTracked) {
            std::erase_if(whole_at_, [&](const auto& entry) { return entry.second <= now; });
            if (whole_at_.size() >= kMaxTracked) whole_at_.erase(whole_at_.begin());
        }
        found = whole_at_.emplace(address, now).first;
    }
    TimePoint& whole_at = found->second;
    whole_at = std::max(whole_at, now);
    const Duration step = interval();
    // Held to what the clock's count can hold: a burst that large is no bound anyway.
    const auto most_ahead = static_cast<Duration::rep>(
        std::min<std::size_t>(limits_.burst - 1, static_cast<std::size_t>(std::numeric_limits<Duration::rep>::max() / 2 / step.count())));
    // With a burst of 20 and 12 a minute a step is 5 s: the 20th seat at once finds 95 s, which is
    // allowed, the 21st finds 100 s.
    if (whole_at - now > step * most_ahead) return false;
    whole_at += step;
    return true;
}

}  // namespace corvane::signal

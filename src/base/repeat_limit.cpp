/*
 * Lets up to burst_ events of a key through in each window and counts the rest. The next admitted
 * event of that key carries the count away, and take_left_out collects counts still waiting.
 */
#include "corvane/base/repeat_limit.hpp"

namespace corvane {

RepeatLimit::Verdict RepeatLimit::admit(std::string_view key, Clock::time_point now) {
    auto found = kinds_.find(key);
    if (found == kinds_.end()) found = kinds_.emplace(std::string(key), Kind{.window_start = now}).first;
    Kind& kind = found->second;
    // A clock that went backwards also opens a new window. left_out is kept for the coming
    // verdict.
    if (now - kind.window_start >= window_ || now < kind.window_start) {
        kind.window_start = now;
        kind.written = 0;
    }
    if (kind.written >= burst_) {
        ++kind.left_out;
        return {};
    }
    ++kind.written;
    return Verdict{.write = true, .left_out = std::exchange(kind.left_out, 0)};
}

std::vector<std::pair<std::string, std::uint64_t>> RepeatLimit::take_left_out() {
    std::vector<std::pair<std::string, std::uint64_t>> left;
    for (auto& [key, kind] : kinds_) {
        if (kind.left_out > 0) left.emplace_back(key, std::exchange(kind.left_out, 0));
    }
    return left;
}

}  // namespace corvane

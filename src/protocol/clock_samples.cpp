/*
 * Turns clock replies into samples of round trip and clock offset, and keeps the newest ones up to
 * a limit. A reply whose times are out of order or would overflow is dropped silently.
 */
#include "corvane/protocol/clock_samples.hpp"

#include <limits>
#include <optional>

namespace corvane::protocol {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    // The limit is moved to the other side of the comparison, so the test itself cannot overflow.
    if (b > 0 && a > Limits::max() - b) return std::nullopt;
    if (b < 0 && a < Limits::min() - b) return std::nullopt;
    return a + b;
}

std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
    if (b < 0 && a > Limits::max() + b) return std::nullopt;
    if (b > 0 && a < Limits::min() + b) return std::nullopt;
    return a - b;
}

}  // namespace

void ClockSamples::push(ClockSample sample) {
    samples_.push_back(sample);
    if (samples_.size() > limit_) {
        // Drops from the front, where the oldest samples are.
        samples_.erase(samples_.begin(),
                       samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - limit_));
    }
}

void add_clock_sample(ClockSamples& samples, const ClockPong& pong, std::uint64_t receive_time) {
    if (receive_time > static_cast<std::uint64_t>(Limits::max())) return;
    const auto sent = pong.client_time;
    const auto received = static_cast<std::int64_t>(receive_time);
    if (received < sent) return;
    const auto round_trip = checked_sub(received, sent);
    if (!round_trip) return;
    // Assumes the host answered halfway: sent 100, received 140 and host time 1120 give round trip
    // 40, midpoint 120 and offset 1000.
    const auto midpoint = checked_add(sent, *round_trip / 2);
    if (!midpoint) return;
    const auto offset = checked_sub(pong.host_time, *midpoint);
    if (!offset) return;
    samples.push({*round_trip, *offset});
}

}  // namespace corvane::protocol

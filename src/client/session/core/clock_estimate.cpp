/*
 * Turns the session's clock samples into milliseconds. Both estimates pick the sample with the
 * shortest round trip: one returns that trip, the other moves the local time by the sample's
 * offset and subtracts the host's moment. Sums stop at the ends of the signed 64-bit range, since
 * signed overflow is undefined.
 */
#include "session/core/clock_estimate.hpp"

#include <algorithm>
#include <limits>

namespace corvane::client {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

std::int64_t saturated(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(Limits::max()) ? Limits::max() : static_cast<std::int64_t>(value);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? Limits::max() : Limits::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? Limits::max() : Limits::min();
}

}  // namespace

std::optional<double> min_round_trip_ms(const protocol::ClockSamples& samples) {
    const auto all = samples.samples();
    if (all.empty()) return std::nullopt;
    const auto best = std::ranges::min_element(all, {}, &protocol::ClockSample::round_trip);
    return static_cast<double>(best->round_trip) / 1000.0;
}

std::optional<double> host_moment_age_ms(const protocol::ClockSamples& samples, std::uint64_t now_us,
                                         std::uint64_t host_moment_us) {
    const auto all = samples.samples();
    if (all.empty()) return std::nullopt;
    // min_element keeps the first of equal elements: the oldest sample.
    const auto best = std::ranges::min_element(all, {}, &protocol::ClockSample::round_trip);
    // With now at 5,000,000, an offset of 20,000 and a host moment of 4,990,000, the age is 30,000
    // microseconds, given as 30.0. A moment ahead of the host's estimated time gives a negative
    // age.
    const std::int64_t host_now = saturating_add(saturated(now_us), best->offset);
    return static_cast<double>(saturating_sub(host_now, saturated(host_moment_us))) / 1000.0;
}

}  // namespace corvane::client

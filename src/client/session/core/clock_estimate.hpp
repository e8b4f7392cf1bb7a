#pragma once

#include <cstdint>
#include <optional>

#include "corvane/protocol/clock_samples.hpp"

// What the window reads from the session's clock samples (ping and pong round trips, each with
// the host's clock offset judged at its midpoint).
namespace corvane::client {

// The smallest round trip in milliseconds; nothing without a sample.
std::optional<double> min_round_trip_ms(const protocol::ClockSamples& samples);

// How old a moment of the host's clock (a frame's capture time, microseconds since 1970) is in
// milliseconds, with this device's wall clock at `now_us` moved by the offset of the sample with
// the shortest round trip (the oldest among equals), which is the least disturbed by queueing.
// Sums saturate; nothing without a sample.
std::optional<double> host_moment_age_ms(const protocol::ClockSamples& samples, std::uint64_t now_us,
                                         std::uint64_t host_moment_us);

}  // namespace corvane::client

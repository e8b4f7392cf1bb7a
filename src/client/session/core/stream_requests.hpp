#pragma once

#include <cstdint>
#include <optional>

#include "corvane/protocol/input_bodies.hpp"
#include "corvane/protocol/session_bodies.hpp"

// The values of the window's picture requests, as the host is sent them.
namespace corvane::client {

inline constexpr std::int64_t kMinRequestedBitrate = 500'000;
inline constexpr std::int64_t kMaxRequestedBitrate = 100'000'000;
inline constexpr double kMinRequestedScale = 0.25;

// The bitrate held to 500 kbit/s..100 Mbit/s; a scale kept only when finite and below 1 (the
// native size needs none) and then raised to at least 0.25.
protocol::StreamQuality quality_request(std::optional<std::int64_t> bitrate, std::optional<double> scale);

// Whether two viewports tell the host the same: a NaN scale never equals anything, so a
// viewport with one is always sent.
bool same_viewport(const protocol::Viewport& a, const protocol::Viewport& b);

}  // namespace corvane::client

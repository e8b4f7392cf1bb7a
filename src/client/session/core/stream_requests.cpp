/*
 * Brings the window's picture wishes into the range the host is asked for, and compares viewports
 * field by field.
 */
#include "session/core/stream_requests.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::client {

protocol::StreamQuality quality_request(std::optional<std::int64_t> bitrate, std::optional<double> scale) {
    protocol::StreamQuality quality;
    // 200,000 becomes 500,000; an absent bitrate leaves the field untouched.
    if (bitrate) quality.bitrate = std::clamp(*bitrate, kMinRequestedBitrate, kMaxRequestedBitrate);
    // 0.1 becomes 0.25, while 1.0 and NaN leave the field untouched.
    if (scale && std::isfinite(*scale) && *scale < 1.0) quality.scale = std::max(*scale, kMinRequestedScale);
    return quality;
}

bool same_viewport(const protocol::Viewport& a, const protocol::Viewport& b) {
    return a.width == b.width && a.height == b.height && a.scale == b.scale && a.layout == b.layout;
}

}  // namespace corvane::client

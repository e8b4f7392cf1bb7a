#pragma once

#include <cstdint>
#include <optional>

#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/session_bodies.hpp"
#include "session/host_options.hpp"
#include "session/host_session.hpp"

// The numbers of a stream from the client's choices and the streamed display: its frame rate
// (1..120), its picture size (even sides of 64..4096 pixels, at most 9,216,000 pixels, never
// larger than the captured area) and its bit rate. The stream build applies all three at each
// build; the setting handlers apply the first two to learn whether a change needs a rebuild.
namespace corvane::host {

// The most pictures a second any stream runs at, whatever the client asks.
inline constexpr std::uint32_t kMostFps = 120;

struct StreamSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const StreamSize&, const StreamSize&) = default;
};

// The client's choice, else --fps; within the display's refresh rate (not for the test pattern),
// 30 with the data saver, and 1..120.
std::uint32_t stream_frame_rate(const HostOptions& options, std::optional<std::uint32_t> asked_fps,
                                const platform::Monitor& display, bool data_saver);

// The viewport, three quarters of it with the data saver or scaled by the client's choice,
// fitted to the captured area's shape, held within 4096 a side and 9,216,000 pixels, no larger
// than the captured area, and with the data saver no more pixels than 1280 x 720.
StreamSize stream_size(const HostOptions& options, std::int64_t viewport_width, std::int64_t viewport_height,
                       const platform::Monitor& display, bool data_saver, const std::optional<protocol::Region>& region,
                       std::optional<double> scale);

// Sets the bit rate for a stream of this size and frame rate: the client's choice within the
// client's ceiling, else bits per pixel x pixels x frame rate within the floor and the maximum
// (0.03 and a floor of 250,000 with the data saver, which also sets the client's choice aside).
// A cut the link made to the previous target carries over in proportion.
void apply_bitrate_rule(BitrateControl& bitrate, bool data_saver, std::optional<std::int64_t> client_bitrate,
                        std::int64_t width, std::int64_t height, std::int64_t fps);

}  // namespace corvane::host

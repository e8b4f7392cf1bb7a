#pragma once

#include <optional>
#include <string>

#include "corvane/protocol/input_bodies.hpp"
#include "session/host_session.hpp"
#include "video/capture_stats.hpp"

// The pieces of the supervisor's statistics line that depend on more than one number each.
namespace corvane::host {

// " | host ms: grab .., scale .., copy .., queue .., input .., encode .., send .. = .. (slowest ..)"
// with the mean step times of the frames sent; empty when none was sent.
std::string host_time_part(const FrameStatistics& frames);

// " | screen: .. changes/s[, .. repeats/s]; frames: [count kind (mean ms)]...[; waits ..]" over a
// window of `elapsed` seconds; empty when the capture counted nothing.
std::string screen_part(const CaptureStats& stats, double elapsed);

// " | client: .. fps, decode .. ms, frame age .. ms" from the client's last `stats`, absent
// values as 0; empty before the first.
std::string client_part(const std::optional<protocol::StatsReport>& report);

}  // namespace corvane::host

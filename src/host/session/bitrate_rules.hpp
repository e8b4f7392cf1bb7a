#pragma once

#include <cstdint>
#include <optional>

#include "session/host_session.hpp"

// How the encoder's bit rate follows the link: a frame the link drops cuts it, quiet seconds
// raise it back. Times are seconds since the process's origin (`seconds_since_origin`).
namespace corvane::host {

// A frame was dropped at `now`: when the previous drop lies more than 0.5 s back, `current`
// falls to 70 % of itself, not below the floor (or the client's lower request); `last_drop`
// becomes `now` either way, so a burst of drops cuts once. A cut never raises `current` and
// never leaves it above the ceiling. True when `current` changed.
bool cut_bitrate_after_drop(BitrateControl& bitrate, double now);

// Once drops have stopped for more than 3 s, at most once a second: `current` grows to
// 1.08 x itself + 1, never past `target`. Gives the new bit rate when it rose.
std::optional<std::int64_t> raise_bitrate(BitrateControl& bitrate, double now);

// The encoder takes an unsigned 32-bit bit rate; a value outside that range is held at its
// nearest end rather than wrapped.
std::uint32_t video_encoder_bitrate(std::int64_t bits_per_second);

}  // namespace corvane::host

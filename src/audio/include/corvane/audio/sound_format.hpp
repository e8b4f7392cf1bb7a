#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The one sound format of the whole system, on the host and in the client alike: 48 kHz, signed
// 16-bit samples, channels interleaved (left first), 20 ms frames, one Opus packet per frame and
// per datagram.
namespace corvane::audio {

inline constexpr std::uint32_t kSampleRate = 48'000;
// 20 ms: short enough for conversation, and one packet always fits one datagram.
inline constexpr std::size_t kFrameSamples = 960;  // per channel
inline constexpr std::size_t kMaxPacketBytes = 1000;

// The bitrates an encoder is kept within, in bit/s.
inline constexpr std::int32_t kMinBitrate = 6'000;
inline constexpr std::int32_t kMaxBitrate = 256'000;

// The values of one frame for the channel count.
constexpr std::size_t frame_values(unsigned channels) { return kFrameSamples * channels; }

// True when every sample lies within -2..2: dither and rounding noise of a device that plays
// nothing, which is not worth a packet.
bool is_silent_frame(std::span<const std::int16_t> frame);

}  // namespace corvane::audio

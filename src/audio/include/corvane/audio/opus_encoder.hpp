#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"

struct OpusEncoder;  // libopus's encoder state

namespace corvane::audio {

// One libopus encoder with the system's settings: 48 kHz, in-band forward error correction on,
// 5 % expected loss, the bitrate kept within kMinBitrate..kMaxBitrate. The microphone's is a
// voice encoder (mono, 32000 bit/s); the computer's sound is music (stereo). Not thread-safe:
// its owner serialises calls.
class OpusEncoder {
public:
    // Fails on a channel count other than 1 or 2, or with the libopus step that failed.
    static Result<OpusEncoder> create(unsigned channels, bool voice, std::int32_t bitrate);

    // Applies the bitrate clamped into kMinBitrate..kMaxBitrate. The encoder stays usable
    // whether or not this succeeds.
    Status set_bitrate(std::int32_t bitrate);

    // The bitrate libopus now uses, in bit/s.
    Result<std::int32_t> bitrate() const;

    // Exactly one frame (channels x 960 interleaved values) into one packet of at most
    // kMaxPacketBytes bytes.
    Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::int16_t> samples);

    unsigned channels() const { return channels_; }

private:
    struct Release {
        void operator()(::OpusEncoder* state) const;
    };
    OpusEncoder(std::unique_ptr<::OpusEncoder, Release> state, unsigned channels)
        : state_(std::move(state)), channels_(channels) {}

    std::unique_ptr<::OpusEncoder, Release> state_;
    unsigned channels_;
};

// The bitrate an encoder is given for a wanted one: below 6001 becomes 6000, above 256000
// becomes 256000.
std::int32_t clamp_bitrate(std::int64_t bitrate);

}  // namespace corvane::audio

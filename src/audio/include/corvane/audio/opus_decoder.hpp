#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"

struct OpusDecoder;  // libopus's decoder state

namespace corvane::audio {

// One libopus decoder at 48 kHz. Not thread-safe: its owner serialises calls.
class OpusDecoder {
public:
    // Fails on a channel count other than 1 or 2, or when libopus cannot make the state.
    static Result<OpusDecoder> create(unsigned channels);

    // One frame (channels x 960 interleaved values) from one packet. An absent packet asks for
    // loss concealment: libopus makes up the lost frame. Redundancy carried in a later packet is
    // never used to rebuild a lost one. A packet that is empty or longer than kMaxPacketBytes
    // is refused before libopus sees it.
    Result<std::vector<std::int16_t>> decode_packet(std::optional<std::span<const std::uint8_t>> packet);

    unsigned channels() const { return channels_; }

private:
    struct Release {
        void operator()(::OpusDecoder* state) const;
    };
    OpusDecoder(std::unique_ptr<::OpusDecoder, Release> state, unsigned channels)
        : state_(std::move(state)), channels_(channels) {}

    std::unique_ptr<::OpusDecoder, Release> state_;
    unsigned channels_;
};

}  // namespace corvane::audio

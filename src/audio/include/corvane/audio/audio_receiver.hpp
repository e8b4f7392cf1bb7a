#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "corvane/audio/opus_decoder.hpp"
#include "corvane/base/error.hpp"

namespace corvane::audio {

// Turns numbered packets into a playback queue of bounded latency: a late or repeated packet is
// dropped, a gap of one to three packets is concealed, a larger gap makes playback wait for the
// queue to fill again, and a queue that grows past 200 ms is cut back to its newest 60 ms at
// once. Not thread-safe: its owner guards it (one side receives, the other takes samples).
class AudioReceiver {
public:
    // Fails as the decoder's creation does.
    static Result<AudioReceiver> create(unsigned channels);

    // Decodes one packet numbered `sequence` into the queue. Failures are never reported; they
    // only raise dropped().
    void receive_packet(std::uint16_t sequence, std::span<const std::uint8_t> packet);

    // Up to channels x frames values (a frame here: one sample per channel, as a device counts)
    // from the front of the queue. Nothing while the queue refills (the caller plays silence
    // then); running dry starts a refill.
    std::vector<std::int16_t> take_samples(std::size_t frames);

    unsigned channels() const { return channels_; }
    std::size_t queued_values() const { return queue_.size(); }
    std::uint64_t decoded() const { return decoded_; }
    std::uint64_t concealed() const { return concealed_; }
    // Packets late or repeated, packets that did not decode, and whole frames cut from the queue.
    std::uint64_t dropped() const { return dropped_; }
    std::optional<std::uint16_t> next_sequence() const { return next_sequence_; }
    bool refilling() const { return refill_; }

private:
    AudioReceiver(OpusDecoder decoder, unsigned channels) : decoder_(std::move(decoder)), channels_(channels) {}
    void append(const std::vector<std::int16_t>& frame);
    void bound_latency();

    std::deque<std::int16_t> queue_;
    OpusDecoder decoder_;
    unsigned channels_;
    std::uint64_t decoded_ = 0;
    std::uint64_t concealed_ = 0;
    std::uint64_t dropped_ = 0;
    // Absent until the first packet, so that packet is never late or after a gap.
    std::optional<std::uint16_t> next_sequence_;
    bool refill_ = true;
};

}  // namespace corvane::audio

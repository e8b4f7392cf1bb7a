#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "corvane/audio/audio_sender.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "corvane/base/error.hpp"

namespace corvane::host {

// Hands one datagram to the session's link, from any thread; nothing comes back (a datagram the
// link cannot send is its to drop).
using DatagramSender = std::function<void(std::span<const std::uint8_t>)>;

// The computer's sound from captured batches to host-sound datagrams (code 17): whole 20 ms
// stereo frames, silent frames skipped, one Opus packet per datagram. Lives as long as one open
// device; the sequence number belongs to the capture and continues across devices.
class HostSoundEncoder {
public:
    static Result<HostSoundEncoder> create(std::uint32_t bitrate);

    // Every frame the batch completes that is not silent is encoded, numbered with `sequence`
    // (which then grows by one) and sent. A frame that does not encode ends the batch with that
    // failure; silence takes no number, so the client sees no gap when sound comes back.
    Status push(std::span<const std::int16_t> batch, std::uint16_t& sequence, const DatagramSender& send);

    // Takes a bitrate stored since the last call; a failure to apply it is ignored (the encoder
    // goes on at its old rate) and not tried again.
    void follow_bitrate(std::uint32_t wanted);

    std::uint32_t applied_bitrate() const { return applied_; }
    const audio::OpusEncoder& encoder() const { return encoder_; }

private:
    HostSoundEncoder(audio::OpusEncoder encoder, std::uint32_t applied)
        : encoder_(std::move(encoder)), sender_(2), applied_(applied) {}

    audio::OpusEncoder encoder_;
    audio::AudioSender sender_;
    std::uint32_t applied_;
};

// The encoder's bitrate for a stored one: bitrates above what an i32 holds are just very high.
std::int32_t encoder_bitrate(std::uint32_t bitrate);

}  // namespace corvane::host

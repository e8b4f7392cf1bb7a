/*
 * Turns captured stereo samples into numbered Opus datagrams. Batches of any length go into the
 * audio sender, which hands back whole frames, and each audible one is encoded, wrapped and passed
 * to the caller's send function before the next is looked at. The sequence counter belongs to the
 * caller, so a replacement encoder carries on the numbering.
 */
#include "sound/host_sound_encoder.hpp"

#include <limits>

#include "corvane/audio/sound_format.hpp"
#include "corvane/protocol/datagram.hpp"

namespace corvane::host {

std::int32_t encoder_bitrate(std::uint32_t bitrate) {
    // The limit is applied while the value is still unsigned: 3,000,000,000 becomes 2,147,483,647
    // instead of turning negative in the cast.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(bitrate, std::numeric_limits<std::int32_t>::max()));
}

Result<HostSoundEncoder> HostSoundEncoder::create(std::uint32_t bitrate) {
    auto encoder = audio::OpusEncoder::create(2, false, encoder_bitrate(bitrate));
    if (!encoder) return fail(std::move(encoder.error()));
    return HostSoundEncoder(std::move(*encoder), bitrate);
}

Status HostSoundEncoder::push(std::span<const std::int16_t> batch, std::uint16_t& sequence, const DatagramSender& send) {
    for (const auto& frame : sender_.push_samples(batch)) {
        if (audio::is_silent_frame(frame)) continue;
        auto packet = encoder_.encode_frame(frame);
        if (!packet) return fail(std::move(packet.error()));
        protocol::AudioDatagram datagram;
        datagram.microphone = false;
        datagram.sequence = sequence;
        datagram.channels = 2;
        datagram.packet = std::move(*packet);
        const auto bytes = protocol::encode_audio_datagram(datagram);
        send(bytes);
        // Grows only after the send, and wraps from 65535 to 0.
        ++sequence;
    }
    return {};
}

void HostSoundEncoder::follow_bitrate(std::uint32_t wanted) {
    if (wanted == applied_) return;
    (void)encoder_.set_bitrate(encoder_bitrate(wanted));
    applied_ = wanted;
}

}  // namespace corvane::host

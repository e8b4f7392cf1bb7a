/*
 * Moves sound both ways: the host's packets into a receiver that the audio output drains, and
 * microphone samples through an encoder into datagrams. Both directions share the sound lock. The
 * receiver is made by the first packet that arrives while sound is on, the encoder by
 * set_microphone.
 */
#include "session/core/playback_fill.hpp"
#include "corvane/audio/sound_format.hpp"
#include "corvane/protocol/control_message.hpp"
#include "corvane/protocol/datagram.hpp"
#include "session/session_internals.hpp"

namespace corvane::client {
namespace {

constexpr std::int32_t kMicrophoneBitrate = 32'000;

}  // namespace

void ClientSession::set_sound(bool on) {
    {
        std::lock_guard lock(internals_->sound_mutex);
        SoundState& sound = internals_->sound;
        sound.sound_on = on;
        // Drops what is still buffered, so that old sound is not heard when sound is turned on
        // again.
        if (!on) sound.playback.reset();
    }
    queue_control(protocol::Audio{on});
}

void receive_host_sound(ClientSession::Internals& inside, std::uint16_t sequence, unsigned channels,
                        std::span<const std::uint8_t> packet) {
    std::lock_guard lock(inside.sound_mutex);
    SoundState& sound = inside.sound;
    // Packets already on their way when sound was turned off would otherwise make a new receiver.
    if (!sound.sound_on) return;
    // A receiver is made for one channel count, so a change from 2 to 6 starts a new one and drops
    // what the old one held. If creation fails, this packet is lost and the next one tries again.
    if (!sound.playback || sound.playback->channels() != channels) {
        sound.playback.reset();
        auto receiver = audio::AudioReceiver::create(channels);
        if (!receiver) return;
        sound.playback.emplace(std::move(*receiver));
    }
    sound.playback->receive_packet(sequence, packet);
}

std::size_t ClientSession::fill_playback(std::span<std::int16_t> output) {
    std::lock_guard lock(internals_->sound_mutex);
    auto& playback = internals_->sound.playback;
    // Null tells the filler that there is no playback.
    return fill_stereo_output(playback ? &*playback : nullptr, output);
}

void ClientSession::set_microphone(bool on) {
    {
        std::lock_guard lock(internals_->sound_mutex);
        SoundState& sound = internals_->sound;
        // Reset for "on" as well: a repeated "on" starts with a new encoder, no leftover samples
        // and sequence 0.
        sound.microphone.reset();
        sound.microphone_sequence = 0;
        if (on) {
            auto encoder = audio::OpusEncoder::create(1, true, kMicrophoneBitrate);
            // If no encoder could be made the microphone stays empty, and send_microphone drops
            // its samples.
            if (encoder) sound.microphone.emplace(Microphone{.encoder = std::move(*encoder)});
        }
    }
    queue_control(protocol::Mic{on});
}

void ClientSession::send_microphone(std::span<const std::int16_t> samples) {
    std::vector<std::vector<std::uint8_t>> datagrams;
    {
        std::lock_guard lock(internals_->sound_mutex);
        SoundState& sound = internals_->sound;
        if (!sound.microphone) return;
        for (const std::vector<std::int16_t>& frame : sound.microphone->frames.push_samples(samples)) {
            // Silence is not sent and takes no sequence number: the host plays nothing meanwhile.
            if (audio::is_silent_frame(frame)) continue;
            auto packet = sound.microphone->encoder.encode_frame(frame);
            // A frame that fails to encode takes no sequence number either.
            if (!packet) continue;
            datagrams.push_back(protocol::encode_audio_datagram({
                .microphone = true,
                .sequence = sound.microphone_sequence++,
                .channels = 1,
                .packet = std::move(*packet),
            }));
        }
    }
    // Sent after the lock is released, so that sending does not hold up fill_playback, which needs
    // the same lock.
    for (const auto& datagram : datagrams) internals_->link->send_datagram(datagram);
}

}  // namespace corvane::client

/*
 * Wraps a libopus encoder for mono or stereo 16-bit sound. Creation checks the channel count,
 * allocates the native state and applies the bitrate, error correction and expected loss, so a
 * caller gets either a fully configured encoder or an error. After that, each call to encode_frame
 * turns exactly one frame of samples into one packet, using the same native state throughout.
 */
#include "corvane/audio/opus_encoder.hpp"

#include <algorithm>
#include <array>

#include <opus.h>

#include "corvane/audio/sound_format.hpp"
#include "opus_failure.hpp"

namespace corvane::audio {

void OpusEncoder::Release::operator()(::OpusEncoder* state) const { opus_encoder_destroy(state); }

std::int32_t clamp_bitrate(std::int64_t bitrate) {
    // Clamps in 64 bits before narrowing: 5,000,000,000 becomes kMaxBitrate, where a plain cast
    // would wrap to 705,032,704.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(bitrate, kMinBitrate, kMaxBitrate));
}

Result<OpusEncoder> OpusEncoder::create(unsigned channels, bool voice, std::int32_t bitrate) {
    if (channels != 1 && channels != 2) return fail(bad_channel_count(channels));
    int code = OPUS_OK;
    const int application = voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
    std::unique_ptr<::OpusEncoder, Release> state(
        opus_encoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(channels), application, &code));
    if (!state) {
        // A null state with the code still OPUS_OK would otherwise be reported as Opus error 0.
        if (code == OPUS_OK) return fail("creating the encoder: no memory");
        return fail(opus_failure(kCreatingEncoder, code));
    }
    OpusEncoder encoder(std::move(state), channels);
    // From here on, an early return destroys the local encoder, which frees the native state.
    if (auto applied = encoder.set_bitrate(bitrate); !applied) return fail(std::move(applied.error()));
    if (const int failed = opus_encoder_ctl(encoder.state_.get(), OPUS_SET_INBAND_FEC(1)); failed != OPUS_OK) {
        return fail(opus_failure(kTurningOnFec, failed));
    }
    // In-band error correction adds redundancy only when the expected loss is above zero, so the
    // setting above depends on this one.
    if (const int failed = opus_encoder_ctl(encoder.state_.get(), OPUS_SET_PACKET_LOSS_PERC(5)); failed != OPUS_OK) {
        return fail(opus_failure(kSettingLoss, failed));
    }
    return encoder;
}

Status OpusEncoder::set_bitrate(std::int32_t bitrate) {
    const int failed = opus_encoder_ctl(state_.get(), OPUS_SET_BITRATE(clamp_bitrate(bitrate)));
    if (failed != OPUS_OK) return fail(opus_failure(kSettingBitrate, failed));
    return {};
}

Result<std::int32_t> OpusEncoder::bitrate() const {
    opus_int32 bitrate = 0;
    const int failed = opus_encoder_ctl(state_.get(), OPUS_GET_BITRATE(&bitrate));
    if (failed != OPUS_OK) return fail(opus_failure(kSettingBitrate, failed));
    return bitrate;
}

Result<std::vector<std::uint8_t>> OpusEncoder::encode_frame(std::span<const std::int16_t> samples) {
    const std::size_t wanted = frame_values(channels_);
    if (samples.size() != wanted) return fail("a frame is {} samples, not {}", wanted, samples.size());
    std::array<std::uint8_t, kMaxPacketBytes> packet{};
    // libopus takes the frame size per channel, while the span's size checked above covers all
    // channels.
    const opus_int32 written = opus_encode(state_.get(), samples.data(), static_cast<int>(kFrameSamples),
                                           packet.data(), static_cast<opus_int32>(packet.size()));
    // Negative results are error codes, so this must precede the cast to an unsigned size.
    if (written < 0) return fail(opus_failure(kEncoding, written));
    const auto length = std::min(static_cast<std::size_t>(written), packet.size());
    return std::vector<std::uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace corvane::audio

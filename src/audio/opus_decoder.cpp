/*
 * Wraps a libopus decoder whose state is freed by its owning pointer. Creation checks the channel
 * count before libopus is called, and decoding turns one packet, or its absence, into exactly one
 * frame or an error.
 */
#include "corvane/audio/opus_decoder.hpp"

#include <opus.h>

#include "corvane/audio/sound_format.hpp"
#include "opus_failure.hpp"

namespace corvane::audio {

void OpusDecoder::Release::operator()(::OpusDecoder* state) const { opus_decoder_destroy(state); }

Result<OpusDecoder> OpusDecoder::create(unsigned channels) {
    if (channels != 1 && channels != 2) return fail(bad_channel_count(channels));
    int code = OPUS_OK;
    std::unique_ptr<::OpusDecoder, Release> state(
        opus_decoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(channels), &code));
    if (!state) {
        if (code == OPUS_OK) return fail("creating the decoder: no memory");
        return fail(opus_failure(kCreatingDecoder, code));
    }
    return OpusDecoder(std::move(state), channels);
}

Result<std::vector<std::int16_t>> OpusDecoder::decode_packet(std::optional<std::span<const std::uint8_t>> packet) {
    // An empty packet must not pass for a lost one, which is signalled to libopus by null data and
    // length 0.
    if (packet && (packet->empty() || packet->size() > kMaxPacketBytes)) {
        return fail("a packet of {} bytes", packet->size());
    }
    std::vector<std::int16_t> frame(frame_values(channels_));
    const unsigned char* data = packet ? packet->data() : nullptr;
    const auto length = packet ? static_cast<opus_int32>(packet->size()) : 0;
    // FEC decoding off: a lost frame is concealed, never rebuilt from the next packet's copy.
    const int decoded = opus_decode(state_.get(), data, length, frame.data(), static_cast<int>(kFrameSamples), 0);
    if (decoded < 0) return fail(opus_failure(kDecoding, decoded));
    // libopus counts samples per channel, so stereo is also compared with 960, not 1920. A 10 ms
    // packet gives 480 and is refused.
    if (static_cast<std::size_t>(decoded) != kFrameSamples) {
        return fail("a packet of {} samples, not {}", decoded, kFrameSamples);
    }
    return frame;
}

}  // namespace corvane::audio

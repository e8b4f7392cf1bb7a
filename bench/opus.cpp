// Opus cost per 20 ms frame as a share of the 20 ms it lasts: the host's sound (stereo music at
// 96000 bit/s) and a client's microphone (mono voice at 32000 bit/s), encoded and decoded
// through the audio module's wrapper, beside plain libopus calls on the same frames as the
// baseline. percent_of_20ms is one frame's CPU time as a percentage of the 20 ms it lasts.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus.h>

#include "corvane/audio/audio_receiver.hpp"
#include "corvane/audio/opus_decoder.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "corvane/audio/sound_format.hpp"

namespace {

using namespace corvane::audio;
using corvane::audio::OpusDecoder;
using corvane::audio::OpusEncoder;

// The generated frames feed the encoders directly and the decoders as packets made beforehand, and
// each timed iteration handles one frame. This length must agree with the 960 samples at 48000 Hz
// given to libopus: 960 / 48000 = 0.020.
constexpr double kFrameSeconds = 0.020;

// Fifty frames of chords with a little noise: something like music, never silent.
std::vector<std::vector<std::int16_t>> frames(unsigned channels) {
    std::vector<std::vector<std::int16_t>> made;
    std::uint32_t noise = 7;
    for (std::size_t frame = 0; frame < 50; ++frame) {
        std::vector<std::int16_t> values(frame_values(channels));
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            // Time runs on across frame boundaries, so the tones keep their phase from one frame
            // to the next.
            const double t = static_cast<double>(frame * kFrameSamples + i) / kSampleRate;
            for (unsigned c = 0; c < channels; ++c) {
                // Unsigned overflow is the intended wrap of this generator, and the fixed seed
                // gives every benchmark the same samples.
                noise = noise * 1664525u + 1013904223u;
                const double chord = std::sin(2 * std::numbers::pi * (220 + 110 * c) * t) +
                                     0.5 * std::sin(2 * std::numbers::pi * 277.2 * t) +
                                     0.3 * std::sin(2 * std::numbers::pi * 329.6 * t);
                // The top 16 noise bits, read as signed and divided by 64, give -512 to 511. The
                // chord peaks below 6000 * 1.8 = 10800, so the sum stays within 16 bits without
                // clipping.
                values[i * channels + c] = static_cast<std::int16_t>(6000 * chord + static_cast<std::int16_t>(noise >> 16) / 64);
            }
        }
        made.push_back(std::move(values));
    }
    return made;
}

// Call this after the timed loop, when the iteration count is final. The rate divides the value by
// CPU time and the inversion turns it over: 1000 frames in 0.1 s give 1000 * 0.020 / 100 = 0.2, a
// rate of 2, and so 0.5 percent.
void share_of_frame(benchmark::State& state) {
    // CPU seconds per frame as a percentage of the frame's 20 ms.
    state.counters["percent_of_20ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Case {
    unsigned channels;
    bool voice;
    std::int32_t bitrate;
};
constexpr Case kHostSound{2, false, 96000};
constexpr Case kMicrophone{1, true, 32000};

// Input and encoder are made before the loop, so neither is timed. The one encoder keeps its state
// across iterations, as in a running stream.
void wrapper_encode(benchmark::State& state, Case c) {
    const auto input = frames(c.channels);
    auto encoder = OpusEncoder::create(c.channels, c.voice, c.bitrate).value();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder.encode_frame(input[next]));
        next = (next + 1) % input.size();
    }
    share_of_frame(state);
}

// The leading :: selects libopus's own types over the audio module's classes of the same name. The
// comparison holds only while these settings match the wrapper's.
void libopus_encode(benchmark::State& state, Case c) {
    const auto input = frames(c.channels);
    int error = 0;
    ::OpusEncoder* encoder = opus_encoder_create(48000, static_cast<int>(c.channels),
                                                 c.voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(c.bitrate));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    // libopus adds in-band recovery data only when the expected loss is above zero, so the setting
    // before it depends on this one.
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
    std::vector<unsigned char> packet(kMaxPacketBytes);
    std::size_t next = 0;
    for (auto _ : state) {
        // 960 counts samples per channel, also for stereo. 1000 is the most bytes libopus may
        // write, so the buffer must be at least that large.
        benchmark::DoNotOptimize(opus_encode(encoder, input[next].data(), 960, packet.data(), 1000));
        next = (next + 1) % input.size();
    }
    opus_encoder_destroy(encoder);
    share_of_frame(state);
}

// One encoder makes all the packets in order, because Opus carries prediction state from frame to
// frame.
std::vector<std::vector<std::uint8_t>> packets(Case c) {
    auto encoder = OpusEncoder::create(c.channels, c.voice, c.bitrate).value();
    std::vector<std::vector<std::uint8_t>> made;
    for (const auto& frame : frames(c.channels)) made.push_back(encoder.encode_frame(frame).value());
    return made;
}

void wrapper_decode(benchmark::State& state, Case c) {
    const auto input = packets(c);
    auto decoder = OpusDecoder::create(c.channels).value();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.decode_packet(std::span<const std::uint8_t>(input[next])));
        next = (next + 1) % input.size();
    }
    share_of_frame(state);
}

void libopus_decode(benchmark::State& state, Case c) {
    const auto input = packets(c);
    int error = 0;
    ::OpusDecoder* decoder = opus_decoder_create(48000, static_cast<int>(c.channels), &error);
    std::vector<opus_int16> frame(frame_values(c.channels));
    std::size_t next = 0;
    for (auto _ : state) {
        // 960 is the room in the output per channel, and the final 0 asks for normal decoding
        // rather than recovery of a lost frame.
        benchmark::DoNotOptimize(opus_decode(decoder, input[next].data(), static_cast<opus_int32>(input[next].size()),
                                             frame.data(), 960, 0));
        next = (next + 1) % input.size();
    }
    opus_decoder_destroy(decoder);
    share_of_frame(state);
}

// The receiving side as the microphone thread meets it: each packet into the receiver, one
// frame's worth taken out.
void receiver_round(benchmark::State& state, Case c) {
    const auto input = packets(c);
    auto receiver = AudioReceiver::create(c.channels).value();
    std::uint16_t sequence = 0;
    for (auto _ : state) {
        // The sequence number wraps from 65535 to 0 while the packet index jumps from 35 to 0, as
        // 65535 % 50 is 35. The numbers stay consecutive modulo 65536.
        receiver.receive_packet(sequence, input[sequence % input.size()]);
        benchmark::DoNotOptimize(receiver.take_samples(kFrameSamples));
        ++sequence;
    }
    share_of_frame(state);
}

BENCHMARK_CAPTURE(libopus_encode, host_sound, kHostSound);
BENCHMARK_CAPTURE(wrapper_encode, host_sound, kHostSound);
BENCHMARK_CAPTURE(libopus_decode, host_sound, kHostSound);
BENCHMARK_CAPTURE(wrapper_decode, host_sound, kHostSound);
BENCHMARK_CAPTURE(receiver_round, host_sound, kHostSound);
BENCHMARK_CAPTURE(libopus_encode, microphone, kMicrophone);
BENCHMARK_CAPTURE(wrapper_encode, microphone, kMicrophone);
BENCHMARK_CAPTURE(libopus_decode, microphone, kMicrophone);
BENCHMARK_CAPTURE(wrapper_decode, microphone, kMicrophone);
BENCHMARK_CAPTURE(receiver_round, microphone, kMicrophone);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();

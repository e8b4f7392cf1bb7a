// Per-message cost of the binary protocol: datagram decode and encode, and the per-frame work on
// both ends of the video path (split and wrap at the host, unwrap and rebuild at the client) for
// a 200 KiB keyframe and a 20 KiB delta frame. Each per-frame result is followed by the share of
// a 60 Hz frame interval (16.7 ms) that one call costs; the target is under 1 %.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/video_frame.hpp"

namespace corvane::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using D = InputDatagram;

constexpr double kFrameInterval = 1.0 / 60;

// The console report, plus a line with the frame-interval share under each per-frame result.
class FrameShareReporter : public benchmark::ConsoleReporter {
public:
    FrameShareReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.benchmark_name().find("kib:") == std::string::npos) continue;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::printf("  -> %.4f %% of a 16.7 ms frame interval\n",
                        100 * seconds / kFrameInterval);
        }
        std::fflush(stdout);
    }
};

// Slice-like bytes: random, but never two zeros in a row, so no start code appears inside.
Bytes slice_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any(0, 255), nonzero(1, 255);
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const bool after_zero = i > 0 && out[i - 1] == 0;
        out[i] = static_cast<std::uint8_t>(after_zero ? nonzero(random) : any(random));
    }
    return out;
}

void append_annexb(Bytes& out, std::uint8_t first_byte, std::size_t size, std::uint32_t seed) {
    out.insert(out.end(), {0, 0, 0, 1, first_byte, 1});
    const auto body = slice_bytes(size - 2, seed);
    out.insert(out.end(), body.begin(), body.end());
}

// An encoder's access unit of about `size` bytes: AUD, then for a keyframe VPS, SPS, PPS and an
// SEI, then the picture in four slice segments (IDR or trailing).
Bytes access_unit(std::size_t size, bool keyframe) {
    Bytes out;
    append_annexb(out, 0x46, 3, 1);
    if (keyframe) {
        append_annexb(out, 0x40, 24, 2);
        append_annexb(out, 0x42, 42, 3);
        append_annexb(out, 0x44, 7, 4);
        append_annexb(out, 0x4E, 300, 5);
    }
    const std::size_t slice = (size - out.size()) / 4 - 4;
    for (std::uint32_t i = 0; i < 4; ++i) append_annexb(out, keyframe ? 0x26 : 0x02, slice, 10 + i);
    return out;
}

VideoFrame video_frame(std::size_t size, bool keyframe) {
    auto split = split_encoded_frame(access_unit(size, keyframe));
    return VideoFrame{
        .frame_number = 1000,
        .capture_time_us = 1'700'000'000'000'000,
        .width = 1920,
        .height = 1080,
        .keyframe = split.keyframe,
        .parameter_sets = std::move(split.parameter_sets),
        .payload = std::move(split.payload),
    };
}

constexpr std::size_t kKeyframeSize = 200 * 1024;
constexpr std::size_t kDeltaSize = 20 * 1024;

std::vector<Bytes> input_datagrams() {
    const InputDatagram datagrams[] = {
        {1, D::PointerRelative{1.5f, -2.0f}},
        {2, D::PointerAbsolute{30000, 40000}},
        {3, D::Scroll{0.0f, -3.0f, 0, 0}},
        {4, D::Gesture{1.05f, 2}},
        {5, D::Wheel{0, -120}},
        {6, D::PointerPixel{3, -4}},
        {7, D::GamepadState{0, GamepadReport{0x1000, 10, 200, -3000, 4000, 0, 0}}},
        {8, D::PenSample{PenSample{1000, 2000, 30000, 10, -20, 90}}},
        {9, D::Cursor{500, 600, true, false, 3}},
    };
    std::vector<Bytes> out;
    for (const auto& d : datagrams) out.push_back(encode_datagram(d));
    return out;
}

void BM_DecodeDatagram(benchmark::State& state) {
    const auto datagrams = input_datagrams();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& d : datagrams) {
            benchmark::DoNotOptimize(decode_datagram(d));
            bytes += d.size();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * datagrams.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeDatagram);

void BM_EncodeDatagram(benchmark::State& state) {
    const InputDatagram datagram{1, D::PointerAbsolute{30000, 40000}};
    for (auto _ : state) benchmark::DoNotOptimize(encode_datagram(datagram));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDatagram);

void BM_DecodePenDatagramWithHistory(benchmark::State& state) {
    PenDatagram datagram{.sequence = 1,
                         .sample = PenSample{1, 2, 3, 4, 5, 6},
                         .has_history = true,
                         .pen_sequence = 9,
                         .history = std::vector<PenSample>(7, PenSample{7, 8, 9, 10, 11, 12})};
    const auto bytes = encode_pen_datagram(datagram);
    for (auto _ : state) benchmark::DoNotOptimize(decode_pen_datagram(bytes));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePenDatagramWithHistory);

void frame_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kib", "key"})->Args({200, 1})->Args({20, 0});
}

VideoFrame frame_for(const benchmark::State& state) {
    return video_frame(state.range(1) ? kKeyframeSize : kDeltaSize, state.range(1) != 0);
}

void BM_EncodeVideoFrame(benchmark::State& state) {
    const auto frame = frame_for(state);
    std::size_t size = 0;
    for (auto _ : state) {
        auto message = encode_video_frame(frame);
        size = message.size();
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeVideoFrame)->Apply(frame_args);

void BM_DecodeVideoFrame(benchmark::State& state) {
    const auto message = encode_video_frame(frame_for(state));
    for (auto _ : state) {
        auto frame = decode_video_frame(message);
        benchmark::DoNotOptimize(frame->payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodeVideoFrame)->Apply(frame_args);

// The host's whole per-frame step: split the encoder's output and write the message.
void BM_HostSplitAndEncode(benchmark::State& state) {
    const bool keyframe = state.range(1) != 0;
    const auto unit = access_unit(keyframe ? kKeyframeSize : kDeltaSize, keyframe);
    for (auto _ : state) {
        auto split = split_encoded_frame(unit);
        const VideoFrame frame{.frame_number = 1,
                               .capture_time_us = 2,
                               .width = 1920,
                               .height = 1080,
                               .keyframe = split.keyframe,
                               .parameter_sets = std::move(split.parameter_sets),
                               .payload = std::move(split.payload)};
        auto message = encode_video_frame(frame);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_HostSplitAndEncode)->Apply(frame_args);

// The client's whole per-frame step: read the message and rebuild Annex B for the decoder.
void BM_ClientDecodeAndRebuild(benchmark::State& state) {
    const auto message = encode_video_frame(frame_for(state));
    for (auto _ : state) {
        const auto frame = decode_video_frame(message);
        auto annexb = frame_to_annexb(frame->parameter_sets, frame->payload);
        benchmark::DoNotOptimize(annexb->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ClientDecodeAndRebuild)->Apply(frame_args);

}  // namespace
}  // namespace corvane::protocol

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    corvane::protocol::FrameShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "video/encoded_frame.hpp"
#include "video/encoder_settings.hpp"

// The encode-test command's parts: its options, its sink on the encoder thread and its figures.
namespace corvane::host {

struct EncodeTestOptions {
    std::string out;
    std::uint64_t frames = 300;
    std::uint32_t fps = 60;
    std::uint32_t bitrate = 8'000'000;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::optional<std::uint64_t> keyframe_at{};
    struct BitrateAt {
        std::uint64_t frame = 0;
        std::uint32_t bitrate = 0;
    };
    std::optional<BitrateAt> bitrate_at{};
    bool still = false;
    std::optional<std::string> input{};
};

// The options read before the output file is made: --out, --frames, --fps, --bitrate, --size,
// --keyframe-at, --bitrate-at, --still and --input.
Result<EncodeTestOptions> read_encode_test_options(Words args);

// --software-encoder, --rate-control, --speed and --hdr, read once the output file is made.
Result<EncoderSettings> read_encode_test_settings(Words args, const EncodeTestOptions& options);

// "cbr", "vbr", anything else (or nothing) ldvbr.
RateControl rate_control_option(Words args);

// One encoded frame that reached the sink.
struct FrameStat {
    std::uint64_t message_bytes = 0;  // the frame's VideoFrame message
    bool keyframe = false;
    double encode_ms = 0;
};

// The sink's state, shared by the command and its encoder thread.
struct EncodeTestSinkState {
    std::mutex file_mutex;
    std::ofstream file;
    std::mutex stats_mutex;
    std::vector<FrameStat> stats;
    std::uint32_t next_frame_number = 0;
    // Set by the first broken self check, after which frames are no longer taken.
    bool broken = false;
};

// Takes one encoded frame on the encoder thread: through the protocol's frame layout and back as
// a self check, into the file as Annex-B, into the figures. A broken check is written on standard
// error, and from then on the sink takes nothing more.
void encode_test_sink(EncodeTestSinkState& state, EncodedFrame frame);

// Kilobits a second over the positions from `from` up to `to` (cut to the list's end); 0 for an
// empty window, also when `from` lies past `to`.
double window_kbps(const std::vector<FrameStat>& stats, std::uint32_t fps, std::uint64_t from, std::uint64_t to);

// The positions of the keyframes among the figures.
std::vector<std::size_t> keyframe_positions(const std::vector<FrameStat>& stats);

}  // namespace corvane::host

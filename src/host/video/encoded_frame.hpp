#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// One encoded access unit on its way from the encoder thread to whoever sends or keeps it.
namespace corvane::host {

struct EncodedFrame {
    // VPS, SPS and PPS without start codes; on keyframes only.
    std::vector<std::vector<std::uint8_t>> parameter_sets{};
    // The access unit's other NAL units, each behind its length as 4 bytes big-endian.
    std::vector<std::uint8_t> payload{};
    // When the access unit left the encoder.
    std::chrono::steady_clock::time_point produced_at{};
    // The picture's capture time (Unix µs); the time it left the encoder when the picture is
    // not known.
    std::uint64_t capture_time_us = 0;
    // From the encoder's taking of the picture to the access unit's leaving it.
    double encode_ms = 0;
    // The picture's capture timings, and its wait for the encoder and the feeding itself.
    double queued_ms = 0;
    double convert_ms = 0;
    double finish_ms = 0;
    double wait_ms = 0;
    double feed_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
};

// Takes each encoded frame, one at a time, on the encoder thread.
using EncodedFrameSink = std::move_only_function<void(EncodedFrame)>;

}  // namespace corvane::host

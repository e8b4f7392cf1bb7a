#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>

#include "video/encoded_frame.hpp"

// The capture-test command's parts: the encoder size it asks for and its sink's totals.
namespace corvane::host {

struct EncoderSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const EncoderSize&, const EncoderSize&) = default;
};

// The encoder size for a display of `display_width` x `display_height` pixels and the width asked
// for: the display's proportions, the longer side at most 4096, at most 9,216,000 pixels, both
// sides even and at least 64.
EncoderSize capture_test_size(std::int64_t display_width, std::int64_t display_height, std::int64_t width);

struct CaptureTestStats {
    std::uint64_t bytes = 0;  // Annex-B bytes written
    std::uint32_t frames = 0;
    double latency_ms_sum = 0;  // from capture to encoded output
};

struct CaptureTestSinkState {
    std::mutex file_mutex;
    std::ofstream file;
    std::mutex stats_mutex;
    CaptureTestStats stats;
    // Set by the first broken self check, after which frames are no longer taken.
    bool broken = false;
};

// Takes one encoded frame on the encoder thread: into the file as Annex-B, into the totals. A
// broken check is written on standard error, and from then on the sink takes nothing more.
void capture_test_sink(CaptureTestSinkState& state, EncodedFrame frame);

}  // namespace corvane::host

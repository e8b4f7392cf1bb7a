#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::host {

// Counts of one encoder, shared between its thread and the holders of its handle. The session
// reads them to judge an encoder that takes pictures on the graphics card: that path counts as
// failed when `gpu_frames_failed` is set, or when 121 or more pictures went in and none came out.
struct EncoderCounters {
    std::atomic<std::uint32_t> frames_fed{0};  // pictures the encoder accepted
    std::atomic<std::uint32_t> frames_out{0};  // encoded frames passed on
    // Pictures left out because a newer one had come while the encoder was busy.
    std::atomic<std::uint32_t> frames_skipped{0};
    // Set, and never cleared, when a picture on the graphics card could not be given to the
    // encoder. Written by the encoder thread only.
    std::atomic<bool> gpu_frames_failed{false};
    // For a capture that makes its next picture just before the encoder is done with the one it
    // encodes (steady clock, nanoseconds since its epoch): when the picture it encodes now went
    // in (0 while it waits for one), and its recent time a picture, smoothed (0 before the
    // first). Written by the encoder thread of an encoder that gives each picture back at once.
    std::atomic<std::int64_t> encoding_since_ns{0};
    std::atomic<std::int64_t> recent_encode_ns{0};
};

}  // namespace corvane::host

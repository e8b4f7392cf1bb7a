#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "video/capture_region.hpp"
#include "video/capture_stats.hpp"
#include "video/encoder_counters.hpp"
#include "video/stop_flag.hpp"

// The cells a frame source's thread shares with the holder of its handle (the session's stream).
// They live as long as their longest holder: the thread's reference keeps them after the handle
// is gone. Each lock is held only to copy a record in or out, never across another lock.
namespace corvane::host {

struct CaptureShared {
    explicit CaptureShared(CaptureRegion initial_region = std::nullopt) : region(initial_region) {}

    StopFlag stop;  // set by the stream's owner
    // A picture is wanted without a desktop change; the capture clears it at each picture.
    std::atomic<bool> repaint{false};
    // Frames on the graphics card kept failing: the session sends frames through memory instead.
    std::atomic<bool> gpu_frames_failed{false};

    std::mutex region_mutex;
    CaptureRegion region;
    std::mutex stats_mutex;
    CaptureStats stats;
    std::mutex pointer_mutex;
    PointerReport pointer;
    // The pictures handed to the encoder and not yet taken by it (its `in_flight` count), when
    // the owner gives it: a picture leaves only once the encoder took the one before, so that the
    // capture reads and converts no picture the encoder would only skip.
    std::shared_ptr<const std::atomic<std::uint64_t>> encoder_waiting;
    // The encoder's timing, when the owner gives it: while the encoder is behind, a picture made
    // as soon as it took the one before would wait almost a whole encoding for it, growing older
    // than the desktop it shows; it is made instead when the encoder is about to be free.
    std::shared_ptr<const EncoderCounters> encoder_counters;

    // Whether a picture may be made now: the encoder took the one before, and it waits for a
    // picture or, by its recent time a picture, is done with the one it encodes within `lead`
    // (the time it takes to make a picture). A late encoder is not waited for past that time.
    // An encoder that takes less than `period` (the stream's time between frames) a picture
    // keeps up: a picture made at once is the sooner encoded, as the encoder often ends before
    // its recent time, and then would wait for the picture to be made.
    bool encoder_ready(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds lead,
                       std::chrono::nanoseconds period) const {
        if (encoder_waiting && encoder_waiting->load() != 0) return false;
        if (!encoder_counters) return true;
        const std::int64_t since = encoder_counters->encoding_since_ns.load();
        const std::int64_t recent = encoder_counters->recent_encode_ns.load();
        if (since == 0 || recent < period.count()) return true;
        const auto done = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(since + recent));
        return now + lead >= done;
    }
};

// Stores the region, then asks for a picture so that it takes effect without a desktop change.
void set_capture_region(CaptureShared& shared, const CaptureRegion& region);
// The statistics as they were; they start again from zero.
CaptureStats take_capture_stats(CaptureShared& shared);
PointerReport pointer_report(CaptureShared& shared);

}  // namespace corvane::host

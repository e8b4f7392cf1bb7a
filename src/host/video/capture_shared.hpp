#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "video/capture_region.hpp"
#include "video/capture_stats.hpp"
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

    bool encoder_ready() const { return !encoder_waiting || encoder_waiting->load() == 0; }
};

// Stores the region, then asks for a picture so that it takes effect without a desktop change.
void set_capture_region(CaptureShared& shared, const CaptureRegion& region);
// The statistics as they were; they start again from zero.
CaptureStats take_capture_stats(CaptureShared& shared);
PointerReport pointer_report(CaptureShared& shared);

}  // namespace corvane::host

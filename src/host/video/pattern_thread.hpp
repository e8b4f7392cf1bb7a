#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "corvane/base/error.hpp"
#include "video/capture_clock.hpp"
#include "video/capture_handle.hpp"
#include "video/captured_frame.hpp"

namespace corvane::host {

// Starts "corvane-pattern": the test pattern at the stream's size and rate (0 counts as 1), in
// P010 for HDR and NV12 otherwise, each frame to `sink`. Frame n is due n / rate seconds after
// the start; after a stall the frame numbers catch up with the clock instead of drawing the missed
// frames. The handle is shaped like a display capture's (source "test-pattern"); the pattern
// never reads or writes its region, statistics or pointer cells. With the encoder's count of
// pictures not yet taken (`encoder_waiting`), a due frame waits a little for the encoder to take
// the one before (see `hand_off`).
Result<CaptureHandle> spawn_test_pattern_thread(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                                bool hdr, FrameSink sink, CaptureClock& clock = system_capture_clock(),
                                                std::shared_ptr<const std::atomic<std::uint64_t>> encoder_waiting = {});

}  // namespace corvane::host

#pragma once

#include "video/capture_clock.hpp"
#include "video/capture_shared.hpp"
#include "video/captured_frame.hpp"
#include "video/duplication.hpp"

namespace corvane::host {

// Runs one duplication until it is lost, fails, or `shared.stop` is seen at the top of a round.
// Each round waits for a new desktop image (or the next deadline), copies a new image at once, and
// lets the held picture out when the pacer says so: converted, wrapped with its timings and handed
// to `sink`. Unchanged images at low frame rates are deferred; a repaint request sends the last
// picture again. The failure flag and the pointer report are written only when the duplication
// has them attached.
void capture_loop(Duplication& duplication, CaptureShared& shared, FrameSink& sink, CaptureClock& clock);

}  // namespace corvane::host

#include "video/pattern_thread.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/base/thread_name.hpp"
#include "video/test_pattern.hpp"

namespace corvane::host {
namespace {

struct PatternState {
    std::shared_ptr<CaptureShared> shared;
    FrameSink sink;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_rate;
    bool hdr;
    CaptureClock* clock;
};

void pattern_thread_body(PatternState state) {
    auto& clock = *state.clock;
    const auto start = clock.now();
    const double rate = std::max<std::uint32_t>(state.frame_rate, 1);
    std::uint64_t frame_number = 0;
    while (!state.shared->stop.is_set()) {
        auto picture = state.hdr ? draw_pattern_p010(state.width, state.height, frame_number)
                                 : draw_pattern_nv12(state.width, state.height, frame_number);
        CapturedFrame frame;
        frame.payload.picture = FramePayload::Memory{std::move(picture)};
        frame.capture_time_us = clock.unix_time_us();
        frame.made_at = clock.now();
        state.sink(std::move(frame));

        frame_number += 1;
        const auto due = start + std::chrono::duration_cast<CaptureClock::TimePoint::duration>(
                                     std::chrono::duration<double>(frame_number / rate));
        const auto now = clock.now();
        if (due > now) {
            clock.sleep_until(due, state.shared->stop);
        } else {
            // Late: skip the missed frames, so the numbers keep following the clock. Rounding can
            // put the clock's count one below the frame just due; numbers never go back.
            const double behind = std::chrono::duration<double>(now - start).count() * rate;
            const std::uint64_t caught_up =
                behind >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(std::max(std::floor(behind), 0.0));
            frame_number = std::max(frame_number, caught_up);
        }
    }
}

}  // namespace

Result<CaptureHandle> spawn_test_pattern_thread(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                                bool hdr, FrameSink sink, CaptureClock& clock) {
    auto shared = std::make_shared<CaptureShared>();
    PatternState state{shared, std::move(sink), width, height, frame_rate, hdr, &clock};
    try {
        auto thread = start_thread("corvane-pattern",
                                   [state = std::move(state)]() mutable { pattern_thread_body(std::move(state)); });
        return CaptureHandle(std::move(shared), "test-pattern", std::move(thread));
    } catch (const std::system_error& error) {
        return fail("a thread for the test pattern: {}", error.what());
    }
}

}  // namespace corvane::host

/*
 * Draws numbered pattern frames on a thread of its own and passes each one to the sink until the
 * stop flag is set. The loop draws, stamps and sends a frame, then either waits for the next one's
 * due time or, when late, jumps the number ahead. Given an encoder count, it lets `hand_off`
 * decide the wait step by step instead of sleeping straight to the due time. The stop flag sits in
 * state shared by the thread and the returned handle.
 */
#include "video/pattern_thread.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/base/thread_name.hpp"
#include "video/encoder_hand_off.hpp"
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
    // Not owned: the clock must outlive the thread.
    CaptureClock* clock;
    std::shared_ptr<const std::atomic<std::uint64_t>> encoder_waiting;
};

// Waits until frame `due` may go to the encoder; false once stopped meanwhile.
bool wait_for_hand_off(PatternState& state, CaptureClock::TimePoint due, CaptureClock::TimePoint::duration period) {
    for (;;) {
        if (state.shared->stop.is_set()) return false;
        const std::uint64_t waiting = state.encoder_waiting ? state.encoder_waiting->load() : 0;
        const auto decision = hand_off(state.clock->now(), due, period, waiting);
        if (decision.now) return true;
        // The count may change during the sleep, so each round reads the stop flag, the count and
        // the clock afresh.
        state.clock->sleep_until(decision.look_again, state.shared->stop);
    }
}

void pattern_thread_body(PatternState state) {
    auto& clock = *state.clock;
    const auto start = clock.now();
    const double rate = std::max<std::uint32_t>(state.frame_rate, 1);
    std::uint64_t frame_number = 0;
    const auto period = std::chrono::duration_cast<CaptureClock::TimePoint::duration>(std::chrono::duration<double>(1.0 / rate));
    // Computed from the start rather than by adding periods, so rounding does not pile up: at 60 a
    // second, frame 90 is due 1.5 s after the start.
    const auto due_of = [&](std::uint64_t number) {
        return start + std::chrono::duration_cast<CaptureClock::TimePoint::duration>(
                           std::chrono::duration<double>(static_cast<double>(number) / rate));
    };
    while (!state.shared->stop.is_set()) {
        auto picture = state.hdr ? draw_pattern_p010(state.width, state.height, frame_number)
                                 : draw_pattern_nv12(state.width, state.height, frame_number);
        CapturedFrame frame;
        frame.payload.picture = FramePayload::Memory{std::move(picture)};
        frame.capture_time_us = clock.unix_time_us();
        frame.made_at = clock.now();
        state.sink(std::move(frame));

        frame_number += 1;
        const auto due = due_of(frame_number);
        // Read after the sink returns, so time spent drawing and in the sink counts towards being
        // late.
        const auto now = clock.now();
        // Late by no more than the hand-off waits for the encoder still counts as on time.
        const auto tolerance = state.encoder_waiting ? period * kMostLate : CaptureClock::TimePoint::duration::zero();
        if (now < due + tolerance) {
            if (!state.encoder_waiting) {
                clock.sleep_until(due, state.shared->stop);
            } else if (!wait_for_hand_off(state, due, period)) {
                return;
            }
        } else {
            // Late: skip the missed frames, so the numbers keep following the clock. Rounding can
            // put the clock's count one below the frame just due; numbers never go back.
            const double behind = std::chrono::duration<double>(now - start).count() * rate;
            // Converting a double too large for 64 bits is undefined, so the count is capped
            // before the cast.
            const std::uint64_t caught_up =
                behind >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(std::max(std::floor(behind), 0.0));
            // At 60 a second, 0.51 s after the start gives 30: if frame 11 was due, 11 to 29 are
            // never drawn and 30 follows without a wait.
            frame_number = std::max(frame_number, caught_up);
        }
    }
}

}  // namespace

Result<CaptureHandle> spawn_test_pattern_thread(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                                                bool hdr, FrameSink sink, CaptureClock& clock,
                                                std::shared_ptr<const std::atomic<std::uint64_t>> encoder_waiting) {
    auto shared = std::make_shared<CaptureShared>();
    // The thread gets its own reference to the shared state; the other one moves into the handle
    // below.
    PatternState state{shared, std::move(sink), width, height, frame_rate, hdr, &clock, std::move(encoder_waiting)};
    try {
        auto thread = start_thread("corvane-pattern",
                                   [state = std::move(state)]() mutable { pattern_thread_body(std::move(state)); });
        return CaptureHandle(std::move(shared), "test-pattern", std::move(thread));
    } catch (const std::system_error& error) {
        return fail("a thread for the test pattern: {}", error.what());
    }
}

}  // namespace corvane::host

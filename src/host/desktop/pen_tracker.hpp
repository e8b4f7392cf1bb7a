#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "corvane/base/timer.hpp"
#include "corvane/platform/synthetic_pen.hpp"
#include "corvane/protocol/pen_recovery.hpp"
#include "corvane/protocol/window_bodies.hpp"

namespace corvane::host {

// A session's pen: the synthetic pen device (none in the dry-run mode, where frames only move
// the tracked pointer) and the pen's last state.
struct PenTracker {
    std::unique_ptr<platform::SyntheticPen> device{};
    Clock::time_point created_at{};
    // The sequence number of the last datagram without a pen sequence that was taken, and when
    // (since `created_at`); none after the pen leaves range.
    std::uint16_t last_seq = 0;
    std::optional<Clock::duration> last_accepted{};
    // The last pen sequence seen, for replaying the samples lost in between.
    protocol::PenRecovery recovery{};
    // The last `pen` message's values; position, pressure, twist and tilts also follow samples.
    protocol::PenState state{};
};

}  // namespace corvane::host

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvane/client/arrival_counters.hpp"

namespace corvane::client {

// The client's check of the host's frame numbers. A decoder fed a frame whose reference it
// never saw shows garbage until the next keyframe, so after a gap (and before the first
// keyframe of a session) frames are held back until a keyframe comes, and the host is asked for
// one, though not more often than the request interval.
class FrameCheck {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Counts the frame's message bytes and its number: true when the frame goes on to the
    // decoder, false when it is dropped (then the caller asks for a keyframe).
    bool on_frame(std::uint32_t frame_number, bool keyframe, std::uint64_t message_bytes);

    // Holds back frames until the next keyframe; true when a request is due now (none was made
    // within `interval` before `now`; a clock that went back counts as no time passed), which
    // is then noted as made.
    bool ask_for_keyframe(TimePoint now, std::chrono::steady_clock::duration interval);

    // The counters, reset to zero.
    ArrivalCounters take_counters();

    bool awaiting_keyframe() const { return awaiting_keyframe_; }
    std::optional<std::uint32_t> last_frame_number() const { return last_frame_number_; }

private:
    std::optional<std::uint32_t> last_frame_number_;
    std::optional<TimePoint> last_keyframe_request_;
    ArrivalCounters counters_;
    // A session starts without a picture to build on.
    bool awaiting_keyframe_ = true;
};

}  // namespace corvane::client

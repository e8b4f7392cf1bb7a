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

    // What becomes of an ask for a keyframe.
    enum class Ask {
        Now,       // a request is due now, and is noted as made
        Deferred,  // one was made within the interval: this one is due when the interval ends
        Waiting,   // a deferred request waits already
    };

    // Holds back frames until the next keyframe; a request is due now when none was made within
    // `interval` before `now` (a clock that went back counts as no time passed). An ask inside
    // the interval is not lost: it is due at its end (a host that refused the keyframe asked for
    // and then sent nothing would leave the picture waiting for ever).
    Ask ask_for_keyframe(TimePoint now, std::chrono::steady_clock::duration interval);

    // When the deferred request is due; none when none waits.
    std::optional<TimePoint> deferred_request_due(std::chrono::steady_clock::duration interval) const;

    // At or after the deferred request's due time: true when it is to be sent now (a keyframe
    // has not come meanwhile), noted as made; the deferred request is done with either way.
    // False before it is due, and when none waits.
    bool take_deferred_request(TimePoint now, std::chrono::steady_clock::duration interval);

    // The counters, reset to zero.
    ArrivalCounters take_counters();

    bool awaiting_keyframe() const { return awaiting_keyframe_; }
    std::optional<std::uint32_t> last_frame_number() const { return last_frame_number_; }

private:
    std::optional<std::uint32_t> last_frame_number_;
    std::optional<TimePoint> last_keyframe_request_;
    bool request_deferred_ = false;
    ArrivalCounters counters_;
    // A session starts without a picture to build on.
    bool awaiting_keyframe_ = true;
};

}  // namespace corvane::client

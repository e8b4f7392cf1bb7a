/*
 * Decides from the frame numbers which frames may go on to the decoder, and spaces out the
 * requests for a keyframe. A gap shuts the gate and a keyframe opens it; an ask that comes too
 * early is held as a single deferred request, to be collected once it is due. Nothing here locks,
 * so callers must guard the object.
 */
#include "session/core/frame_check.hpp"

#include <utility>

namespace corvane::client {

bool FrameCheck::on_frame(std::uint32_t frame_number, bool keyframe, std::uint64_t message_bytes) {
    counters_.arrived_bytes += message_bytes;
    // Unsigned arithmetic: frame 0 follows frame 4294967295.
    if (last_frame_number_ && frame_number != static_cast<std::uint32_t>(*last_frame_number_ + 1)) {
        // Counts breaks, not missing frames: 7 followed by 12 adds one. A repeated or older number
        // is a break too.
        ++counters_.frame_gaps;
        if (!keyframe) awaiting_keyframe_ = true;
    }
    // Moves on even for a refused frame, so the frames that follow a gap in order do not count as
    // further gaps.
    last_frame_number_ = frame_number;
    if (keyframe) {
        awaiting_keyframe_ = false;
        return true;
    }
    return !awaiting_keyframe_;
}

FrameCheck::Ask FrameCheck::ask_for_keyframe(TimePoint now, std::chrono::steady_clock::duration interval) {
    awaiting_keyframe_ = true;
    if (last_keyframe_request_) {
        const auto since = now > *last_keyframe_request_ ? now - *last_keyframe_request_ : TimePoint::duration::zero();
        if (since < interval) {
            if (request_deferred_) return Ask::Waiting;
            request_deferred_ = true;
            return Ask::Deferred;
        }
    }
    last_keyframe_request_ = now;
    request_deferred_ = false;
    return Ask::Now;
}

std::optional<FrameCheck::TimePoint> FrameCheck::deferred_request_due(std::chrono::steady_clock::duration interval) const {
    if (!request_deferred_ || !last_keyframe_request_) return std::nullopt;
    return *last_keyframe_request_ + interval;
}

bool FrameCheck::take_deferred_request(TimePoint now, std::chrono::steady_clock::duration interval) {
    const auto due = deferred_request_due(interval);
    if (!due || now < *due) return false;
    request_deferred_ = false;
    // A keyframe that came meanwhile answered it.
    if (!awaiting_keyframe_) return false;
    // The next interval runs from this send, not from the time the request was due.
    last_keyframe_request_ = now;
    return true;
}

ArrivalCounters FrameCheck::take_counters() { return std::exchange(counters_, ArrivalCounters{}); }

}  // namespace corvane::client

#include "transport/video_reorderer.hpp"

#include <algorithm>

namespace corvane::link {

std::vector<ReceivedFrame> VideoReorderer::push(ReceivedFrame frame) {
    std::vector<ReceivedFrame> out;
    if (is_stale(frame)) return out;
    // Only a misbehaving host sends two frames after the same one: the later one wins.
    pending_.insert_or_assign(frame.prev, std::move(frame));
    if (pending_.size() > kMaxWaitingFrames) skip_to_oldest_waiting();
    drain(out);
    return out;
}

bool VideoReorderer::is_stale(const ReceivedFrame& frame) const {
    // All ones means "none": no frame can be numbered so, or the chain would start over.
    if (frame.seq == kNoPreviousFrame) return true;
    if (frame.prev == kNoPreviousFrame) return false;
    if (frame.seq <= frame.prev) return true;
    // Such a frame arrives after the reorderer gave up on it (or on the one before it); kept, it
    // would wait for ever and, at the next skip, send the chain back to an old frame.
    return next_ != kNoPreviousFrame && frame.prev < next_;
}

void VideoReorderer::skip_to_oldest_waiting() {
    next_ = std::ranges::min_element(pending_, {}, [](const auto& entry) { return entry.first; })->first;
    gap_ = true;
}

void VideoReorderer::drain(std::vector<ReceivedFrame>& out) {
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
        ReceivedFrame frame = std::move(it->second);
        pending_.erase(it);
        next_ = frame.seq;
        const bool contiguous = frame.prev == kNoPreviousFrame || frame.seq == frame.prev + 1;
        if (!contiguous) gap_ = true;
        if (frame.keyframe || !gap_) {
            gap_ = false;
            out.push_back(std::move(frame));
        }
    }
    discard_stale_waiting();
}

void VideoReorderer::discard_stale_waiting() {
    if (next_ == kNoPreviousFrame) return;
    std::erase_if(pending_, [this](const auto& entry) {
        return entry.first != kNoPreviousFrame && entry.first < next_;
    });
}

}  // namespace corvane::link

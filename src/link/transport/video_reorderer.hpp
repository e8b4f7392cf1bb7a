#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "transport/video_stream.hpp"

namespace corvane::link {

// More waiting frames than this and the reorderer gives up the hole they wait behind.
inline constexpr std::size_t kMaxWaitingFrames = 32;

// Puts frames, which complete in any order, back into the order the host queued them in, by the
// chain of `prev` links: each frame waits until the frame it follows has been taken out. A hole
// (a frame that never completes) is skipped once more than 32 frames wait behind it. After a
// hole, or after frames the host dropped, nothing but a keyframe is delivered until one comes.
class VideoReorderer {
public:
    // Takes one completed frame and gives the frames to deliver now, in order.
    std::vector<ReceivedFrame> push(ReceivedFrame frame);

    std::size_t waiting() const { return pending_.size(); }

private:
    // A frame that can never be taken out: its `prev` lies behind the chain's position, or its
    // own `seq` does not move the chain forward.
    bool is_stale(const ReceivedFrame& frame) const;
    void skip_to_oldest_waiting();
    void drain(std::vector<ReceivedFrame>& out);
    void discard_stale_waiting();

    // Waiting frames by their `prev`.
    std::unordered_map<std::uint64_t, ReceivedFrame> pending_;
    // The `seq` of the last frame taken out: the `prev` of the frame that may come next.
    std::uint64_t next_ = kNoPreviousFrame;
    // Set at the start and after every hole or host drop: only a keyframe is delivered.
    bool gap_ = true;
};

}  // namespace corvane::link

/*
 * Wraps an encoder's send function into a capture sink that adds the keyframe flag; each sink
 * remembers in its own closure whether it has sent a first frame.
 */
#include "video/frame_sink.hpp"

#include <utility>

namespace corvane::host {

FrameSink frame_sink(FrameSender send) {
    return [send = std::move(send), first_frame = true](CapturedFrame frame) mutable {
        send(std::move(frame), std::exchange(first_frame, false));
    };
}

FrameSink frame_sink_gated(std::shared_ptr<std::atomic<bool>> video_on,
                           std::shared_ptr<std::atomic<bool>> keyframe_request, FrameSender send) {
    return [video_on = std::move(video_on), keyframe_request = std::move(keyframe_request), send = std::move(send),
            first_frame = true](CapturedFrame frame) mutable {
        // Leaves before either flag is touched, so a keyframe request made while video is off
        // waits for the next frame sent.
        if (!video_on->load()) return;
        const bool asked = keyframe_request->exchange(false);
        const bool first = std::exchange(first_frame, false);
        // Both flags were taken above, so one keyframe answers both.
        send(std::move(frame), asked || first);
    };
}

}  // namespace corvane::host

#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "video/captured_frame.hpp"

namespace corvane::host {

// Hands a frame on to the stream's encoder with its keyframe flag (the encoder's `send_frame`).
using FrameSender = std::move_only_function<void(CapturedFrame, bool keyframe)>;

// The sink of a capture without a session (the capture-test command): every frame goes to `send`,
// the first one as a keyframe.
FrameSink frame_sink(FrameSender send);

// The sink the stream build gives its capture or pattern thread. While the stream's `video_on`
// flag is off (the stream is not committed yet, or video is paused) frames are dropped. Otherwise
// each goes to `send`, as a keyframe when the session asked for one (the request is taken with the
// same exchange) or when it is the stream's first frame handed on.
FrameSink frame_sink_gated(std::shared_ptr<std::atomic<bool>> video_on,
                           std::shared_ptr<std::atomic<bool>> keyframe_request, FrameSender send);

}  // namespace corvane::host

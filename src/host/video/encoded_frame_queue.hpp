#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "corvane/base/channel.hpp"
#include "video/encoded_frame.hpp"

// The session's frame queue: every encoded frame with the generation of the stream that made it,
// read by the session's video sender.
namespace corvane::host {

using SessionFrame = std::pair<std::uint64_t, EncodedFrame>;

// The state of a stream's sink: the queue, and the stream's generation, which the stream build
// stores once it knows the number (possibly while the encoder already runs; 0 until then).
struct SessionFrameSink {
    Sender<SessionFrame> queue;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
};

// Queues the frame with the current generation; a frame for a closed queue is dropped.
void forward_encoded_frame(SessionFrameSink& sink, EncodedFrame frame);

}  // namespace corvane::host

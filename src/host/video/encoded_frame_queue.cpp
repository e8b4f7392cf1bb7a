/*
 * Queues an encoded frame for its session, stamped with the generation read at that moment.
 */
#include "video/encoded_frame_queue.hpp"

namespace corvane::host {

void forward_encoded_frame(SessionFrameSink& sink, EncodedFrame frame) {
    sink.queue.try_send(SessionFrame{sink.generation->load(), std::move(frame)});
}

}  // namespace corvane::host

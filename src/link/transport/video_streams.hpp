#pragma once

#include <memory>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "transport/link_connection.hpp"
#include "transport/session_setup.hpp"
#include "transport/video_stream_hook.hpp"

// Video frames from host to client, one unidirectional stream each: the 17-byte header, then the
// frame, then the stream's end. A frame that loses a packet holds up only its own stream; the
// client puts completed frames back in the host's order before it hands them on.
namespace corvane::link {


// The host's video writer: takes the queued frames in order, writes each on a new stream without
// waiting for the client's acknowledgement, and releases it from the accounting once the stream
// has settled (or could not be opened or written). Ends when the frame queue closes.
asio::awaitable<void> video_writer(std::shared_ptr<LinkConnection> connection, Receiver<QueuedFrame> frames,
                                   std::shared_ptr<VideoAccounting> accounting, VideoStreamHook hook = {});

// The client's video acceptor: reads every stream the host opens into one frame, puts the frames
// back in order and delivers them as Video events, waiting for room. Ends once the connection
// has ended and the frames it could still deliver are delivered.
asio::awaitable<void> video_acceptor(std::shared_ptr<LinkConnection> connection, Sender<LinkEvent> events);

}  // namespace corvane::link

#pragma once

#include <memory>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/protocol/window_bodies.hpp"
#include "video/encoded_frame_queue.hpp"

// Tasks a session runs beside its control loop: the video sender, the supervisor, the display
// previews, the window following and the window pictures.
namespace corvane::host {

struct HostSession;

// Sends the current stream build's frames as video frames; ends when the frame queue ends.
asio::awaitable<void> send_video_task(Receiver<SessionFrame> frames, std::shared_ptr<HostSession> session);
// Once a second: put-away state, idle limit, lost devices, statistics and bit rate raises.
asio::awaitable<void> session_supervisor(std::shared_ptr<HostSession> session);
// Runs display preview rounds at the client's interval; ends when the session has ended.
asio::awaitable<void> display_preview_task(std::shared_ptr<HostSession> session);
// Moves the stream to the display of the window in use.
asio::awaitable<void> follow_window_task(std::shared_ptr<HostSession> session);
// Answers each `previewWindow` request in order; ends when the queue ends.
asio::awaitable<void> window_preview_worker(Receiver<protocol::WindowPreviewRequest> requests,
                                            std::shared_ptr<HostSession> session);

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "session/host_session.hpp"
#include "video/encoded_frame_queue.hpp"

// The session's video sender: each encoded frame of the current stream build goes to the link as
// a numbered video frame; a frame the link drops asks for a keyframe and may cut the bit rate.
namespace corvane::host {

// Whether a frame of stream build `generation` may go out now: only the running build's, and
// while a keyframe is awaited only a keyframe, which ends the wait.
bool frame_may_go(SessionState& state, std::uint64_t generation, bool keyframe);

// The wire form of an encoded frame with its number. The frame's buffers move into it; its
// times stay behind for the statistics.
protocol::VideoFrame video_frame_of(EncodedFrame& frame, std::uint32_t frame_number);

// Adds a frame the link took to the statistics window; `send_ms` is its time from the encoder's
// output to now.
void count_sent_frame(FrameStatistics& statistics, const EncodedFrame& frame, std::size_t bytes, double send_ms);

// Sends one frame at a time for one session. The clock is read once for every frame handed to
// the link, right after the hand-over.
class VideoSender {
public:
    // `first_number`: the number of the first frame handed to the link.
    VideoSender(std::shared_ptr<HostSession> session, std::function<Clock::time_point()> clock,
                std::uint32_t first_number = 0);

    void send(std::uint64_t generation, EncodedFrame frame);
    // The number the next frame handed to the link carries.
    std::uint32_t next_frame_number() const { return frame_number_; }

private:
    void note_drop(Clock::time_point now);
    void note_sent(const EncodedFrame& frame, std::size_t bytes, Clock::time_point now);
    void close_switch_timing(Clock::time_point now);

    std::shared_ptr<HostSession> session_;
    std::function<Clock::time_point()> clock_;
    std::uint32_t frame_number_;  // wraps around
};

// The video sender's task over `frames` with the given clock; ends when the queue ends.
asio::awaitable<void> send_video_frames(Receiver<SessionFrame> frames, std::shared_ptr<HostSession> session,
                                        std::function<Clock::time_point()> clock);

}  // namespace corvane::host

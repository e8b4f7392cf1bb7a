#include "session/video_sender.hpp"

#include <utility>

#include "corvane/base/log.hpp"
#include "session/bitrate_rules.hpp"
#include "session/session_datagrams.hpp"
#include "session/session_tasks.hpp"
#include "session/session_log.hpp"
#include "video/capture_clock.hpp"

namespace corvane::host {

bool frame_may_go(SessionState& state, std::uint64_t generation, bool keyframe) {
    if (generation != state.stream_generation) return false;
    if (state.awaiting_keyframe && !keyframe) return false;
    state.awaiting_keyframe = false;
    return true;
}

protocol::VideoFrame video_frame_of(EncodedFrame& frame, std::uint32_t frame_number) {
    protocol::VideoFrame video{
        .frame_number = frame_number,
        .capture_time_us = frame.capture_time_us,
        // The header has 16 bits for each; the encoder's sizes never need more.
        .width = static_cast<std::uint16_t>(frame.width & 0xFFFF),
        .height = static_cast<std::uint16_t>(frame.height & 0xFFFF),
        .keyframe = frame.keyframe,
        .parameter_sets = std::move(frame.parameter_sets),
        .payload = std::move(frame.payload),
    };
    frame.parameter_sets.clear();
    frame.payload.clear();
    return video;
}

void count_sent_frame(FrameStatistics& statistics, const EncodedFrame& frame, std::size_t bytes, double send_ms) {
    statistics.frames_sent += 1;
    statistics.bytes_sent += bytes;
    statistics.encode_sum += frame.encode_ms;
    // grab, scale, copy, queue, input, encode, send
    const std::array<double, 7> steps{frame.queued_ms, frame.convert_ms, frame.finish_ms, frame.wait_ms,
                                      frame.feed_ms,   frame.encode_ms,  send_ms};
    double total = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        statistics.step_sums[i] += steps[i];
        total += steps[i];
    }
    // A total that is not a number leaves the slowest as it was.
    if (total > statistics.slowest) statistics.slowest = total;
}

VideoSender::VideoSender(std::shared_ptr<HostSession> session, std::function<Clock::time_point()> clock,
                         std::uint32_t first_number)
    : session_(std::move(session)), clock_(std::move(clock)), frame_number_(first_number) {}

void VideoSender::send(std::uint64_t generation, EncodedFrame frame) {
    bool may_go = false;
    {
        const std::lock_guard lock(session_->mutex);
        may_go = frame_may_go(session_->state, generation, frame.keyframe);
    }
    if (!may_go) {
        session_->keyframe_wanted->store(true);
        return;
    }

    std::vector<std::uint8_t> bytes = protocol::encode_video_frame(video_frame_of(frame, frame_number_));
    // A session without a link (a record under test) drops every frame.
    const bool dropped = !session_->link || session_->link->send_video_frame(bytes, frame.keyframe);
    const Clock::time_point now = clock_();
    if (dropped) {
        // A connection that has closed (the session ending) says nothing of the path: no cut, so
        // that the stream ends on the settings it had and its encoder may serve the next one.
        if (!session_->link || !session_->link->is_closed()) note_drop(now);
    } else {
        if (frame.keyframe) close_switch_timing(now);
        note_sent(frame, bytes.size(), now);
    }
    frame_number_ += 1;
}

void VideoSender::note_drop(Clock::time_point now) {
    HostSession& session = *session_;
    session.keyframe_wanted->store(true);
    const std::lock_guard lock(session.mutex);
    SessionState& state = session.state;
    state.frames.drops += 1;
    const bool changed = cut_bitrate_after_drop(state.bitrate, seconds_since_origin(now));
    if (!state.stream) return;
    state.stream->capture.shared().repaint.store(true);
    if (!changed) return;
    if (state.stream->encoder) {
        send_encoder_bitrate(*state.stream->encoder, video_encoder_bitrate(state.bitrate.current));
    }
    log::info(kSessionLog, "session: send dropped (frame {}); keyframe requested, bitrate cut to {} kbps", frame_number_,
              state.bitrate.current / 1000);
}

void VideoSender::note_sent(const EncodedFrame& frame, std::size_t bytes, Clock::time_point now) {
    const double send_ms = milliseconds_between(frame.produced_at, now);
    const std::lock_guard lock(session_->mutex);
    count_sent_frame(session_->state.frames, frame, bytes, send_ms);
}

void VideoSender::close_switch_timing(Clock::time_point now) {
    Locked<DisplaySwitchTiming>& timing = session_->switch_timing;
    const std::lock_guard lock(timing.mutex);
    if (!timing.value.started || !timing.value.first_frame) return;
    log::info(kSessionLog, "{}", switch_timing_text(timing.value, now));
    timing.value.started.reset();
}

asio::awaitable<void> send_video_frames(Receiver<SessionFrame> frames, std::shared_ptr<HostSession> session,
                                        std::function<Clock::time_point()> clock) {
    VideoSender sender(std::move(session), std::move(clock));
    for (;;) {
        // Taken into a named local: GCC 12 miscompiles a co_await on a queue of items with
        // destructors inside a loop's condition.
        auto item = co_await frames.recv();
        if (!item) break;
        sender.send(item->first, std::move(item->second));
    }
}

asio::awaitable<void> send_video_task(Receiver<SessionFrame> frames, std::shared_ptr<HostSession> session) {
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    co_await send_video_frames(std::move(frames), std::move(session), std::move(clock));
}

}  // namespace corvane::host

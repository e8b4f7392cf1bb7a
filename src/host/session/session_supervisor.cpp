/*
 * Looks after a running session in regular ticks: it ends the session when there was no input for
 * too long, asks for a new stream when the encoder or the graphics device fails, and reports
 * statistics to the client and the log. The coroutine at the end owns the supervisor and stops at
 * the first tick that returns false. What the ticks read and change is shared with the session's
 * other threads, so it is touched under the matching lock. Stream switches, the goodbye and the
 * report go out after that lock is released.
 */
#include "session/session_supervisor.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "session/bitrate_rules.hpp"
#include "session/session_datagrams.hpp"
#include "session/session_output.hpp"
#include "session/session_tasks.hpp"
#include "session/statistics_line.hpp"
#include "video/stream_switch.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

// The new stream's description goes to the client once it runs.
constexpr double kShortestWindow = 0.001;  // s

// A graphics device that reports its removal.
bool device_removed(const std::shared_ptr<GpuDevice>& device) {
    // A failed `removed_reason()` is what tells of the removal; a missing device does not count as
    // removed.
    return device && device->device && !device->device->removed_reason();
}

// Without services or privacy the answer is 0, which means no limit.
std::uint32_t idle_minutes(const HostSession& session) {
    if (!session.services || !session.services->privacy) return 0;
    return session.services->privacy->idle_minutes();
}

}  // namespace

SessionSupervisor::SessionSupervisor(std::shared_ptr<HostSession> session, Clock::time_point window_start)
    : session_(std::move(session)), window_start_(window_start) {}

// False means that this tick ended the session for idleness; the remaining checks are then skipped
// and the caller stops ticking.
bool SessionSupervisor::tick(Clock::time_point now) {
    if (note_put_away()) {
        // Previews in place of the video are still use: the session is not idle meanwhile.
        const std::lock_guard lock(session_->last_input.mutex);
        session_->last_input.value = now;
    } else if (idle_limit_reached(now)) {
        return false;
    }
    check_put_aside_encoder();
    check_running_stream();
    report_statistics(now);
    return true;
}

// Put away takes all three: video paused, a desktop client and preview settings. A client that
// merely pauses its video still runs into the idle limit. The state is written and logged only
// when it changes, but the current answer is returned on each tick.
bool SessionSupervisor::note_put_away() {
    const std::lock_guard lock(session_->mutex);
    SessionState& state = session_->state;
    const bool put_away = state.video_paused && state.desktop_client && state.preview_settings.has_value();
    if (put_away == state.put_away) return put_away;
    state.put_away = put_away;
    if (put_away) {
        log::info(kSessionLog, "session: put away by the client (video paused, small pictures instead); not ended for "
                           "idleness meanwhile");
    } else {
        // The last tick spent put away set the last input's time, so the idle span starts there
        // and not at the client's last real input.
        log::info(kSessionLog, "session: no longer put away; idleness counts from now");
    }
    return put_away;
}

// True only when this call ended the session. The idle span is cut to whole seconds: with a limit
// of 5 minutes, 299.9 s count as 299 and the session goes on, while 300 s end it.
bool SessionSupervisor::idle_limit_reached(Clock::time_point now) {
    const std::uint32_t minutes = idle_minutes(*session_);
    if (minutes == 0) return false;
    Clock::duration idle{};
    {
        const std::lock_guard lock(session_->last_input.mutex);
        idle = now - session_->last_input.value;
    }
    // Whole seconds; none when the clock went backwards.
    const std::uint64_t elapsed =
        idle > Clock::duration::zero()
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count())
            : 0;
    // Minutes as stored may be any u32: in 64 bits the product cannot overflow.
    if (elapsed < std::uint64_t{minutes} * 60) return false;
    {
        const std::lock_guard lock(session_->mutex);
        // A session that has already ended gets no second goodbye.
        if (session_->state.ended) return false;
    }
    log::info(kSessionLog, "session: no input for {} minute(s): ending it", minutes);
    send_bye_and_close(*session_, fmt::format("no input for {} minute{}", minutes, minutes == 1 ? "" : "s"));
    return true;
}

// Only looks at the encoder put aside and leaves it in place, so the request is repeated on each
// tick for as long as a removed device is found there.
void SessionSupervisor::check_put_aside_encoder() {
    bool removed = false;
    {
        const std::lock_guard lock(session_->put_aside_encoder.mutex);
        const auto& put_aside = session_->put_aside_encoder.value;
        removed = put_aside && device_removed(put_aside->device);
    }
    if (removed) session_->stream_switch.request_switch(0);
}

// The stream pointer is valid only under the session's lock, so just two flags are carried out of
// the block. Without a running stream there is nothing to check.
void SessionSupervisor::check_running_stream() {
    bool gpu_frames_fail = false;
    bool device_lost = false;
    {
        const std::lock_guard lock(session_->mutex);
        const RunningStream* stream = session_->state.stream.get();
        if (!stream) return;
        gpu_frames_fail = (stream->encoder && !encoder_healthy(*stream->encoder)) ||
                          stream->capture.shared().gpu_frames_failed.load();
        device_lost = device_removed(stream->encoder_device);
    }
    if (!gpu_frames_fail && !device_lost) return;
    // A rebuild already on its way settles this; a second one would only repeat it.
    if (session_->stream_switch.switch_pending()) return;
    // When both flags are set this branch wins, so the rebuild also leaves the graphics card's
    // frames behind.
    if (gpu_frames_fail) {
        log::warn(kSessionLog, "session: frames on the graphics card do not work here after all; they go through memory "
                           "from now on");
        {
            const std::lock_guard lock(session_->mutex);
            // Set before the switch is requested, so that a rebuild starting at once already finds
            // it.
            session_->state.memory_frames = true;
        }
    } else {
        log::warn(kSessionLog, "session: the graphics card's device was lost; starting the stream again");
    }
    session_->stream_switch.request_switch(kRebuildAndSend);
}

// Closes one measuring window: rates are worked out from the counters, the counters go back to
// zero, and the same figures feed the client's report and the log line. With no stream description
// nothing is reported.
void SessionSupervisor::report_statistics(Clock::time_point now) {
    // The first tick follows the supervisor's construction at once, and the clock may stand still
    // or go back. The floor keeps the divisions below finite: 3 frames in no time give 3000 fps.
    const double elapsed = std::max(std::chrono::duration<double>(now - window_start_).count(), kShortestWindow);
    window_start_ = now;

    protocol::StatsReport report;
    std::string line;
    {
        const std::lock_guard lock(session_->mutex);
        SessionState& state = session_->state;
        if (!state.stream_description) return;
        FrameStatistics& frames = state.frames;

        const double fps = frames.frames_sent / elapsed;
        // Bytes to kilobits per second: 250,000 bytes in 2 s are 2,000 kilobits, so 1,000 kbps.
        const double kbps = static_cast<double>(frames.bytes_sent) * 8.0 / 1000.0 / elapsed;
        // Kept in the state because the counters are cleared below; the session's status record
        // reads these two.
        frames.last_fps = fps;
        frames.last_kbps = kbps;
        const std::uint64_t drops = frames.drops;
        std::optional<double> mean_encode;
        // With no frame sent there is no mean: the log line shows 0.0, while the client's report
        // carries no encode time.
        if (frames.frames_sent > 0) mean_encode = frames.encode_sum / frames.frames_sent;

        // Has to be read before the step sums and the slowest time are cleared.
        const std::string host_part = host_time_part(frames);
        frames.step_sums = {};
        frames.slowest = 0;
        const std::string screen =
            state.stream ? screen_part(take_capture_stats(state.stream->capture.shared()), elapsed) : std::string();
        frames.frames_sent = 0;
        frames.bytes_sent = 0;
        frames.drops = 0;
        frames.encode_sum = 0;

        // A raised rate goes into the description first, so the status shows it even when no
        // encoder runs. A running encoder is told the video encoder's rate derived from it, not
        // the raised figure itself.
        if (const auto raised = raise_bitrate(state.bitrate, seconds_since_origin(now))) {
            state.stream_description->bitrate = *raised;
            if (state.stream && state.stream->encoder) {
                send_encoder_bitrate(*state.stream->encoder, video_encoder_bitrate(*raised));
            }
        }

        const link::LinkStats link = session_->link ? session_->link->link_stats() : link::LinkStats{};
        const protocol::StreamDescription& description = *state.stream_description;
        line = fmt::format("stats: {}x{} {}, {:.1f} fps, {:.0f} kbps, encode {:.1f} ms, dropped {}, rtt {} ms via {}",
                           description.width, description.height, description.codec, fps, kbps,
                           mean_encode.value_or(0.0), drops, link.round_trip_ms, link::display_text(link.path_kind));
        if (state.preview_bytes > 0) {
            line += fmt::format(", previews {:.0f} kbps",
                                static_cast<double>(state.preview_bytes) * 8.0 / 1000.0 / elapsed);
        }
        // Cleared with the other counters, so that preview traffic is also counted per window.
        state.preview_bytes = 0;
        line += host_part;
        line += screen;
        line += client_part(state.client_stats);

        report.fps = fps;
        report.kbps = kbps;
        // The count is unsigned but the report's field is signed; the cap keeps a huge count from
        // turning negative.
        report.frames_dropped = static_cast<std::int64_t>(
            std::min<std::uint64_t>(drops, std::numeric_limits<std::int64_t>::max()));
        report.codec_ms = mean_encode;
    }
    // Queued and logged after the block, so the session's lock is not held for either.
    queue_control_message(*session_, report);
    log::info(kSessionLog, "{}", line);
}

// `clock` supplies only the time the ticks reason with; the sleeping follows the real clock. A
// test can thus let minutes of idleness pass without waiting for them.
asio::awaitable<void> supervise_session(std::shared_ptr<HostSession> session, SupervisorTimes times,
                                        std::function<Clock::time_point()> clock) {
    SessionSupervisor supervisor(session, clock());
    // The first deadline is already due, so the first tick runs without a wait.
    Clock::time_point next = Clock::now();
    for (;;) {
        co_await sleep_until(next);
        // Counted from the planned time, not from now, so that delays do not add up. With a tick
        // of 1000 ms, a pass that takes 300 ms is followed by a wait of about 700 ms; after an
        // overlong pass the next ones run at once until they have caught up.
        next += times.tick;
        if (!supervisor.tick(clock())) co_return;
    }
}

asio::awaitable<void> session_supervisor(std::shared_ptr<HostSession> session) {
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    co_await supervise_session(std::move(session), SupervisorTimes{}, std::move(clock));
}

}  // namespace corvane::host

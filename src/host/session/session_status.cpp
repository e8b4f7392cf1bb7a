#include "session/session_status.hpp"

#include <fmt/format.h>

#include "corvane/link/path_kind.hpp"
#include "session/host_session.hpp"

namespace corvane::host {

SessionInfo session_info(HostSession& session) {
    // The link has locks of its own: its figures are read before the session's lock is taken.
    link::LinkStats link;
    if (session.link) link = session.link->link_stats();

    const std::lock_guard lock(session.mutex);
    const SessionState& state = session.state;
    SessionInfo info;
    info.client_name = state.client_name;
    info.path = std::string(link::display_text(link.path_kind));
    info.paused = state.video_paused;
    // The description outlives its stream (a paused session keeps the last one for its resume):
    // only a stream that runs is reported.
    if (state.stream && state.stream_description) {
        const protocol::StreamDescription& stream = *state.stream_description;
        info.stream = StreamInfo{
            .width = stream.width,
            .height = stream.height,
            .source = stream.source,
            .display = state.current_display.id,
            .bitrate = stream.bitrate,
            .fps = state.frames.last_fps,
            .kbps = state.frames.last_kbps,
        };
    }
    info.rtt_ms = link.round_trip_ms;
    if (state.client_stats) {
        info.client_fps = state.client_stats->fps;
        info.client_decode_ms = state.client_stats->codec_ms;
        info.client_frame_age_ms = state.client_stats->frame_age_ms;
    }
    return info;
}

std::string session_status_line(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    const SessionState& state = session.state;
    if (!state.stream || !state.stream_description) return fmt::format("{}: no stream", state.client_name);
    const protocol::StreamDescription& stream = *state.stream_description;
    return fmt::format("{}: {}x{} {} on display {}", state.client_name, stream.width, stream.height, stream.source,
                       state.current_display.id);
}

}  // namespace corvane::host

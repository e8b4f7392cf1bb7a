#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "session/running_stream.hpp"

// The session's "corvane-pipeline" thread: it alone builds, rebuilds and stops the session's
// stream, taking the newest request from the session's stream switch each time, and keeps at most
// one encoder aside between builds for a switch back to another graphics adapter.
namespace corvane::host {

struct HostSession;

// The client's choices an encoder put aside is kept for.
struct StreamChoices {
    bool data_saver = false;
    bool hdr_wanted = false;
    std::int64_t viewport_width = 0;  // 0 and 0 without a viewport
    std::int64_t viewport_height = 0;
    std::optional<double> scale_choice{};
    std::optional<std::uint32_t> fps_choice{};
};

StreamChoices stream_choices(HostSession& session);

// The encoder put aside is no use any more: its device is gone, its frames on the graphics card
// failed, or one of the client's choices changed since it was put aside.
bool put_aside_stale(const PutAsideEncoder& aside, const StreamChoices& now);

// The thread's body; returns once the stream switch is closed, with the stream stopped and the
// put-aside encoder let go.
void pipeline_thread_main(std::shared_ptr<HostSession> session);

}  // namespace corvane::host

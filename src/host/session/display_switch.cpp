/*
 * Changes which display a session streams and keeps the client's display list in step. The session
 * mutex is held only for short reads and updates of the state; listing monitors, moving the
 * pointer and queueing messages happen outside it. A switch records the new display and raises
 * flags on the stream switch, returning a ticket without waiting. Leaving the window-sized display
 * does wait, because the virtual display is released only after that.
 */
#include "session/display_switch.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "corvane/base/log.hpp"
#include "desktop/input_injector.hpp"
#include "desktop/pointer_motion.hpp"
#include "session/host_session.hpp"
#include "session/session_output.hpp"
#include "session/virtual_display_use.hpp"
#include "video/ms_since.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

// A missing service and a failed listing both give an empty list, so the caller sees just a
// display that was not found.
std::vector<platform::Monitor> listed_displays(HostSession& session) {
    if (!session.services || !session.services->list_monitors) return {};
    auto listed = session.services->list_monitors();
    if (!listed) return {};
    return std::move(*listed);
}

// Searches the list that `send_display_list` last kept, which spares a system listing. Returns a
// copy, as the list can be replaced once the lock is released.
std::optional<platform::Monitor> known_display(HostSession& session, std::uint32_t id) {
    const std::lock_guard lock(session.mutex);
    for (const auto& monitor : session.state.displays) {
        if (monitor.id == id) return monitor;
    }
    return std::nullopt;
}

}  // namespace

InputDisplay input_display(const platform::Monitor& monitor) {
    return InputDisplay{
        .left = monitor.left,
        .top = monitor.top,
        .right = monitor.right,
        .bottom = monitor.bottom,
        .id = monitor.id,
        .scale = monitor.scale,
    };
}

std::vector<protocol::DisplayInfo> display_infos(const std::vector<platform::Monitor>& displays,
                                                 std::optional<std::uint32_t> virtual_display) {
    std::vector<protocol::DisplayInfo> infos;
    infos.reserve(displays.size());
    for (const auto& monitor : displays) {
        const double scale = monitor.scale;
        // Each display is divided by its own scale: at scale 2, left 1920 and right 5760 become x
        // 960 and width 1920.
        infos.push_back(protocol::DisplayInfo{
            .id = monitor.id,
            .name = monitor.name,
            .x = monitor.left / scale,
            .y = monitor.top / scale,
            .width = (monitor.right - monitor.left) / scale,
            .height = (monitor.bottom - monitor.top) / scale,
            .primary = monitor.primary,
            .is_virtual = virtual_display && *virtual_display == monitor.id,
        });
    }
    return infos;
}

std::uint64_t switch_display(HostSession& session, std::uint32_t id, bool center, std::string_view reason) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<platform::Monitor> found = known_display(session, id);
    // The kept list may be older than the display, so an id missing there is looked up once more
    // in a fresh listing.
    if (!found) found = platform::take_display_with_id(listed_displays(session), id);
    if (!found) {
        log::warn(kSessionLog, "session: the client asked for display {}, which is not there", id);
        return session.stream_switch.request_switch(SWITCH_SEND_DISPLAYS);
    }
    const double displays_ms = ms_since(t0);

    std::uint32_t old_id = 0;
    bool paused = false;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        old_id = state.current_display.id;
        // Stored even when the id is unchanged, which takes over the found bounds and scale. The
        // region is dropped only on a real change of display, since it was chosen on the old one.
        state.current_display = *found;
        if (id != old_id) state.region.reset();
        paused = state.video_paused;
    }
    if (id == old_id) return session.stream_switch.request_switch(SWITCH_SEND_DISPLAYS);

    log::info(kSessionLog, "session: switching to display {} ({}){}", id, found->name, reason);
    if (session.input) center_pointer_on_display(*session.input, input_display(*found), center);
    // With video paused the new display is already recorded, so no rebuild is requested and no
    // timing is opened.
    if (paused) return session.stream_switch.request_switch(SWITCH_SEND_DISPLAYS);

    std::optional<Clock::time_point> last_move;
    {
        const std::lock_guard lock(session.last_pointer_move.mutex);
        last_move = session.last_pointer_move.value;
    }
    {
        // Stored before the request below, so the timing is in place by the time the rebuild it
        // measures can begin.
        const std::lock_guard lock(session.switch_timing.mutex);
        DisplaySwitchTiming timing;
        timing.started = t0;
        timing.last_move = last_move;
        timing.steps[0] = displays_ms;
        timing.display = id;
        session.switch_timing.value = timing;
    }
    return session.stream_switch.request_switch(SWITCH_REBUILD | SWITCH_SEND_STREAM | SWITCH_SEND_DISPLAYS);
}

void drop_window_sized_display(HostSession& session, bool notify) {
    std::optional<WindowSizedDisplay> record;
    {
        const std::lock_guard lock(session.mutex);
        // Taking the record out under the lock means that a second call finds none, so the switch
        // back and the release happen once per record.
        record = std::exchange(session.state.window_sized_display, std::nullopt);
    }
    if (record && session.virtual_display_driver) {
        switch_display(session, record->return_display_id, true, "");
        // The wait must stay between the switch and the release; otherwise the virtual display
        // could be turned off while it is still being streamed. It takes the latest ticket, which
        // may belong to a newer request than the one just made.
        session.stream_switch.wait_switch_done(session.stream_switch.latest_switch());
        if (const Status off = release_virtual_display(session); !off) {
            log::warn(kSessionLog, "virtual display: {}", off.error());
        }
        log::info(kSessionLog, "virtual display: gone");
    }
    // Sent even when there was no record to drop, so a caller that asks for an answer gets one.
    if (notify) queue_control_message(session, protocol::VirtualDisplayState{.enabled = false, .reason = std::nullopt});
}

void send_display_list(HostSession& session, bool always) {
    if (!session.services || !session.services->list_monitors) return;
    auto listed = session.services->list_monitors();
    if (!listed) return;
    std::vector<platform::Monitor> displays = std::move(*listed);

    bool offered = false;
    std::optional<std::uint32_t> virtual_display;
    {
        const std::lock_guard lock(session.mutex);
        // Kept before the `displays_offered` check, because `known_display` needs the list even
        // for a client that is sent none.
        session.state.displays = displays;
        offered = session.state.displays_offered;
        if (session.state.window_sized_display) virtual_display = session.state.window_sized_display->display_id;
    }
    if (!offered) return;

    if (session.options->follow_pointer && session.input) {
        std::vector<InputDisplay> layout;
        layout.reserve(displays.size());
        for (const auto& monitor : displays) layout.push_back(input_display(monitor));
        set_input_displays(*session.input, layout);
    }

    protocol::DisplayList list{.displays = display_infos(displays, virtual_display), .current = 0};
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        list.current = state.current_display.id;
        // Comparing and storing under one lock keeps two callers from both sending the same
        // change. The streamed id is compared too, so a switch between unchanged displays still
        // sends the list.
        if (!always && state.last_sent_displays && state.last_sent_display_id == list.current &&
            *state.last_sent_displays == list.displays) {
            return;
        }
        state.last_sent_displays = list.displays;
        state.last_sent_display_id = list.current;
    }
    queue_control_message(session, list);
}

}  // namespace corvane::host

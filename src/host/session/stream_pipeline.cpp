/*
 * Runs the loop that turns switch requests into stream builds, one ticket at a time. For each
 * ticket it first drops a put-aside encoder that no longer matches the client's choices, then
 * builds if asked, sends the display list if asked, and reports the outcome to whoever waits on
 * the ticket. When the mailbox yields something other than a ticket, the loop ends and the stream
 * and its encoders are released, with a bounded wait for their threads.
 */
#include "session/stream_pipeline.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/base/log.hpp"
#include "desktop/input_injector.hpp"
#include "session/display_switch.hpp"
#include "session/host_session.hpp"
#include "session/stream_build.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

// The encoders of an ending session go back to the process (a software one is kept for the next
// session) only once their threads have let go of them. The end waits for that, a little, so that
// a session replacing this one finds them there instead of opening encoders beside them; a
// thread ends within one picture's encoding once the last holder has let go.
constexpr auto kEncoderEndPatience = std::chrono::seconds(2);

bool same_choice(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;  // NaN is never equal
}

}  // namespace

// One difference is enough to give the encoder up. Region and bit rate are not compared, so
// changing those alone does not make it stale.
bool put_aside_stale(const PutAsideEncoder& aside, const StreamChoices& now) {
    if (aside.device && !aside.device->device->removed_reason()) return true;
    if (aside.encoder && !encoder_healthy(*aside.encoder)) return true;
    return aside.data_saver != now.data_saver || aside.hdr_wanted != now.hdr_wanted ||
           aside.viewport_width != now.viewport_width || aside.viewport_height != now.viewport_height ||
           !same_choice(aside.scale_choice, now.scale_choice) || aside.fps_choice != now.fps_choice;
}

StreamChoices stream_choices(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    const SessionState& state = session.state;
    return StreamChoices{
        .data_saver = state.data_saver,
        .hdr_wanted = state.hdr_asked,
        .viewport_width = state.client_viewport ? state.client_viewport->width : 0,
        .viewport_height = state.client_viewport ? state.client_viewport->height : 0,
        .scale_choice = state.quality_scale,
        .fps_choice = state.asked_fps,
    };
}

void pipeline_thread_main(std::shared_ptr<HostSession> session) {
    // The session parameter outlives every local here, so this reference is still good when the
    // guard below closes the mailbox.
    StreamSwitch& mailbox = session->stream_switch;
    // Whatever ends the thread, requesters waiting for it are let go.
    struct CloseOnExit {
        StreamSwitch& mailbox;
        ~CloseOnExit() { mailbox.close_switch(); }
    } close_on_exit{mailbox};

    for (;;) {
        const SwitchRequest request = mailbox.wait_switch_request();
        const auto* ticket = std::get_if<SwitchTicket>(&request);
        if (ticket == nullptr) break;

        const StreamChoices choices = stream_choices(*session);
        // Emptied under the slot's mutex but destroyed after it is released, so nobody waits on
        // that lock while an encoder is torn down.
        std::optional<PutAsideEncoder> let_go;
        {
            const std::lock_guard lock(session->put_aside_encoder.mutex);
            auto& slot = session->put_aside_encoder.value;
            if (slot && put_aside_stale(*slot, choices)) let_go = std::exchange(slot, std::nullopt);
        }
        if (let_go) {
            log::info(kSessionLog,
                      "session: the encoder put aside is let go (the client's choices changed, or its graphics "
                      "card's device is gone)");
            let_go.reset();
        }

        std::optional<BuildOutcome> outcome;
        if (ticket->rebuild) {
            if (session->rebuilding.exchange(true)) log::error(kSessionLog, "session: two rebuilds of the stream at once");
            outcome = build_stream(session, ticket->ticket, ticket->send_stream);
            session->rebuilding.exchange(false);
            if (*outcome == BuildOutcome::Superseded) {
                // The ticket is not finished here. Its flags go back into the mailbox, so the
                // stream description or display list it still owed is sent by the ticket that
                // replaces it.
                mailbox.add_switch_flags(SWITCH_REBUILD | (ticket->send_stream ? SWITCH_SEND_STREAM : 0) |
                                         (ticket->send_displays ? SWITCH_SEND_DISPLAYS : 0));
                continue;
            }
            if (*outcome == BuildOutcome::NoStream) {
                const std::lock_guard lock(session->switch_timing.mutex);
                session->switch_timing.value = DisplaySwitchTiming{};
            }
        }
        if (ticket->send_displays) send_display_list(*session, true);
        // Skipped when a newer ticket is waiting, since that one restarts the tracking in its
        // turn.
        if (!mailbox.switch_superseded(ticket->ticket) && session->input) restart_pointer_tracking(*session->input);

        SwitchOutcome finished = SwitchOutcome::NoRebuild;
        if (outcome) finished = *outcome == BuildOutcome::Built ? SwitchOutcome::Succeeded : SwitchOutcome::Failed;
        // Comes after the display list, so a handler waiting on this ticket sends its own reply
        // behind that list.
        mailbox.finish_switch(ticket->ticket, finished);
    }

    std::unique_ptr<RunningStream> stream;
    {
        const std::lock_guard lock(session->mutex);
        stream = std::move(session->state.stream);
    }
    std::optional<PutAsideEncoder> put_aside;
    {
        const std::lock_guard lock(session->put_aside_encoder.mutex);
        put_aside = std::exchange(session->put_aside_encoder.value, std::nullopt);
    }
    // The futures are taken before the resets below, which may destroy the encoders they come
    // from.
    std::vector<std::shared_future<void>> ending;
    if (stream && stream->encoder) ending.push_back(stream->encoder->ended());
    if (put_aside && put_aside->encoder) ending.push_back(put_aside->encoder->ended());
    stream.reset();
    put_aside.reset();
    // One deadline covers both encoders, so the end waits 2 seconds at most, not 2 for each.
    const auto deadline = std::chrono::steady_clock::now() + kEncoderEndPatience;
    for (const auto& each : ending) {
        if (each.valid()) each.wait_until(deadline);
    }
}

}  // namespace corvane::host

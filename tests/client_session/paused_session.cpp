/*
 * Runs a client session in steps on one io_context and one virtual clock. Host data enters through
 * the push methods, which wrap it as link events and settle after each, and what the session makes
 * of it is read back from the event queue or from the link. Time passes in run_for, which
 * alternates polling with jumps of the clock.
 */
#include "paused_session.hpp"

#include <boost/asio/bind_executor.hpp>

#include "corvane/protocol/control_codec.hpp"

namespace corvane::client::testing {

PausedSession::PausedSession(ConnectOptions options)
    : link(std::make_shared<FakeSessionLink>(clock, clock->start())) {
    auto started = start_session_on(io.get_executor(), link, std::move(options), {.clock = clock});
    session = std::move(started->session);
    events.emplace(std::move(started->events));
    settle();
}

PausedSession::~PausedSession() {
    // The tasks end with the io_context, their frames destroyed unrun.
    session.reset();
    events.reset();
}

ConnectOptions PausedSession::default_options() {
    return ConnectOptions{
        .device_name = "Laptop",
        .platform = "windows",
        .viewport = {.width = 1920, .height = 1080, .scale = 1.5, .layout = "window"},
        .features = {"displays", "gamepad"},
    };
}

void PausedSession::settle() {
    // poll runs whatever is ready, and what that makes ready, without blocking. The header's work
    // guard keeps the io_context from stopping when nothing is left, which would turn later polls
    // into no-ops.
    io.poll();
}

void PausedSession::run_for(Clock::duration duration) {
    const Clock::time_point target = clock->now() + duration;
    for (;;) {
        settle();
        // Asked again in each round, because a task that has just run may have set a nearer
        // deadline. One that falls exactly on the target still runs.
        const auto next = clock->next_deadline();
        if (!next || *next > target) break;
        clock->advance_to(*next, true);
    }
    clock->advance_to(target);
    settle();
}

void PausedSession::push(link::LinkEvent event) {
    link->push(std::move(event));
    settle();
}

void PausedSession::push_control(const protocol::ControlMessage& message) {
    const std::string text = protocol::encode_control(message);
    push(link::LinkEvent{link::LinkEvent::Control{link::Bytes(text.begin(), text.end())}});
}

void PausedSession::push_video(const protocol::VideoFrame& frame) {
    push(link::LinkEvent{link::LinkEvent::Video{protocol::encode_video_frame(frame), frame.keyframe}});
}

void PausedSession::push_datagram(std::vector<std::uint8_t> bytes) {
    push(link::LinkEvent{link::LinkEvent::Datagram{std::move(bytes)}});
}

std::vector<ClientEvent> PausedSession::take_events() {
    std::vector<ClientEvent> out;
    while (auto event = events->try_recv()) out.push_back(std::move(*event));
    return out;
}

bool PausedSession::events_ended() {
    // try_recv gives nothing both while the queue is empty and once it has ended; a receive
    // that completes at once with nothing tells the two apart.
    // Shared with the handler: a queue that has not ended leaves the receive waiting.
    auto ended = std::make_shared<std::optional<bool>>();
    // Bound to io so that the handler runs inside settle. An event still queued is consumed here
    // and answers false, so take the events first if they matter.
    events->recv(asio::bind_executor(io, [ended](error_code, std::optional<ClientEvent> event) { *ended = !event; }));
    settle();
    return ended->value_or(false);
}

std::vector<protocol::ControlMessage> PausedSession::messages_without_pings() const {
    std::vector<protocol::ControlMessage> out;
    for (auto& message : link->messages()) {
        // The hello that the session sends at its start stays in the list.
        if (!std::holds_alternative<protocol::ClockPing>(message)) out.push_back(std::move(message));
    }
    return out;
}

}  // namespace corvane::client::testing

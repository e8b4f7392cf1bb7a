/*
 * Starts a client session on a link and wires up the tasks that serve it. start_session_on takes
 * the link's events, makes the channels, and splits their ends: the senders for control messages,
 * controller changes and keyframe requests go into the session's internals, the receivers to the
 * tasks that drain them. Client events run the other way, from the receive loop to the caller. The
 * hello must be queued before the session is handed out or any task runs.
 */
#include "corvane/client/client_session.hpp"

#include "corvane/base/task.hpp"
#include "session/session_internals.hpp"
#include "session/client_tasks.hpp"

namespace corvane::client {

ClientSession::ClientSession(std::unique_ptr<Internals> internals) : internals_(std::move(internals)) {}

// Defined here, where Internals is a complete type, as unique_ptr needs in order to destroy it.
ClientSession::~ClientSession() = default;

// Zero when the clock reads earlier than the start, so callers never get a negative duration.
Clock::duration ClientSession::Internals::since_start() const {
    const Clock::time_point now = clock->now();
    return now > started ? now - started : Clock::duration::zero();
}

// The count goes up by one so that the value sent differs from the one it replaces.
void ClientSession::Internals::wake_controllers() { controllers_changed.send(controllers_changed.get() + 1); }

std::optional<StartedSession> start_session(const asio::any_io_executor& runtime,
                                            std::shared_ptr<link::LinkSession> link, ConnectOptions options) {
    return start_session_on(runtime, session_link_of(std::move(link)), std::move(options));
}

std::optional<StartedSession> start_session_on(const asio::any_io_executor& runtime, std::shared_ptr<SessionLink> link,
                                               ConnectOptions options, SessionEnvironment environment) {
    std::optional<Receiver<link::LinkEvent>> link_events = link->take_event_receiver();
    // The receiver was not available; returning here, before any channel or task is made, leaves
    // nothing to undo.
    if (!link_events) return std::nullopt;
    auto [control_tx, control_rx] = unbounded_channel<link::Bytes>();
    auto [events_tx, events_rx] = unbounded_channel<ClientEvent>();
    auto [controllers_tx, controllers_rx] = watch<std::uint64_t>(0);
    auto [keyframes_tx, keyframes_rx] = watch<std::uint64_t>(0);

    // Built in place: the locks cannot move.
    std::unique_ptr<ClientSession::Internals> internals(new ClientSession::Internals{
        .runtime = runtime,
        .link = link,
        .clock = environment.clock,
        .times = environment.times,
        .started = environment.clock->now(),
        .control_queue = std::move(control_tx),
        .controllers_changed = std::move(controllers_tx),
        .keyframe_deferred = std::move(keyframes_tx),
    });
    // Copied before the hello below moves the viewport out of the options.
    internals->state.viewport = options.viewport;
    auto session = std::make_shared<ClientSession>(std::move(internals));

    // Queued before the writer exists, the hello is the first message the host reads.
    protocol::ClientHello hello{
        .device_name = std::move(options.device_name),
        .viewport = std::move(options.viewport),
        .codecs = {"hevc"},
        .features = std::move(options.features),
        .platform = std::move(options.platform),
    };
    session->queue_control(hello);

    std::vector<TaskHandle> others;
    others.push_back(spawn(runtime, write_control(std::move(control_rx), link), "control writer"));
    others.push_back(spawn(runtime, run_clock(session), "session clock"));
    others.push_back(spawn(runtime, run_controllers(session, std::move(controllers_rx)), "controllers"));
    others.push_back(spawn(runtime, send_deferred_keyframe_requests(session, std::move(keyframes_rx)), "keyframe requests"));
    // Spawned last because it takes over the handles of the four tasks above, along with the
    // link's events and the sending end of the caller's event channel.
    spawn(runtime, receive_loop(std::move(*link_events), session, std::move(events_tx), std::move(others)),
          "session receiver");
    return StartedSession{std::move(session), std::move(events_rx)};
}

}  // namespace corvane::client

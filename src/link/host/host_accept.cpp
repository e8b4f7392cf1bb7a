/*
 * Takes QUIC connections from the endpoint one by one, claims the admission entry behind each
 * address and runs the rest in a task per connection: handshake, key check, control stream, the
 * core's verdict, then the link session and its path task. While an entry is claimed, further
 * connections from its address are ignored, so an attempt that fails has to give the claim back
 * through release_claim or session_failed. The core is reached through HostLinkState in short
 * calls, with no wait inside a locked one.
 */
#include "host/host_accept.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "common/close_cause.hpp"
#include "common/end_reason.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/hex.hpp"
#include "host/host_link_state.hpp"
#include "paths/path_task.hpp"
#include "transport/connection_path_keys.hpp"
#include "transport/session_open.hpp"
#include "host/host_log.hpp"

namespace corvane::link {
namespace {

// The device's connection as the host's bookkeeping closes it.
class QuicSessionConnection : public SessionConnection {
public:
    explicit QuicSessionConnection(std::shared_ptr<LinkConnection> connection) : connection_(std::move(connection)) {}
    // Only queues the close on the endpoint's strand, so it is safe under the host lock.
    void close(std::uint64_t code, std::string_view reason) override { connection_->close(code, std::string(reason)); }

private:
    std::shared_ptr<LinkConnection> connection_;
};

// What the accept loop and each of its session tasks share.
struct AcceptContext {
    std::shared_ptr<HostLinkState> state;
    std::shared_ptr<QuicEndpoint> endpoint;
    // Copied into each session's path task, so the sessions share the cell but not a receiver.
    WatchReceiver<CandidateList> candidates;
    AcceptOptions options;
};

// Asked for only after the claim, since it depends on the entry's key; on an error accept_loop
// gives the claim back and refuses the connection.
std::expected<std::shared_ptr<const QuicConfig>, ConnectError> server_config(const AcceptContext& context,
                                                                             const AdmissionEntry& entry) {
    if (context.options.server_config_for_test) return context.options.server_config_for_test(entry);
    return host_quic_config(context.state->identity(), entry.key);
}

// Gives up the claim: fail_session frees the entry for another attempt while it has a relay peer,
// and drops it otherwise. The connection itself is not closed here.
void session_failed(HostLinkState& state, const AdmissionEntry& entry, std::string_view reason) {
    log::info(kHostLog, "session with {} failed: {}", short_id(entry.key), reason);
    state.locked([&](HostCore& core, const HostNow&, HostEffects& out) { core.fail_session(entry.placeholder, out); });
}

// end_session takes the entry out of the core at once but leaves the Mux entry, which goes only
// after `mux_release`.
void session_ended(HostLinkState& state, const AdmissionEntry& entry, Clock::duration mux_release) {
    state.locked([&](HostCore& core, const HostNow&, HostEffects&) { core.end_session(entry.placeholder); });
    log::info(kHostLog, "session with {} ended", short_id(entry.key));
    state.publish_link_status();
    state.release_device_after(entry.placeholder, mux_release);
}

// Tells the core as soon as the session's connection closes, so that a resume no longer finds it.
asio::awaitable<void> note_close(std::weak_ptr<HostLinkState> weak, std::shared_ptr<LinkConnection> connection,
                                 std::uint64_t placeholder) {
    (void)co_await connection->closed();
    // The state is held weakly during the wait, so this task does not keep it alive for as long as
    // the connection lasts. If session_ended came first, the entry is gone and session_closed
    // changes nothing.
    if (const auto state = weak.lock()) {
        state->locked([&](HostCore& core, const HostNow&, HostEffects&) { core.session_closed(placeholder); });
    }
}

// The path task's way to the device: a msg frame through the service while the device is in the
// host's room. Does not hold the link.
std::function<void(Signal)> signal_sender(const std::shared_ptr<HostLinkState>& state, std::uint64_t placeholder) {
    return [weak_state = std::weak_ptr(state), placeholder](Signal signal) {
        if (const auto state = weak_state.lock()) state->send_signal_to_device(placeholder, signal);
    };
}

std::optional<PathKeys> session_path_keys(LinkConnection& connection, const AcceptOptions& options) {
    if (!options.fail_key_export_for_test) return path_keys(connection, true);
    connection.close(kCloseError, "no keys");
    return std::nullopt;
}

PathTimes path_times(const HostLinkState::Fixed& fixed) {
    PathTimes times;
    if (fixed.probe_window) times.round_interval = *fixed.probe_window;
    return times;
}

// Opens the device's link session, starts its path task and hands the session to the run loop;
// false when the connection gave no path keys (it is closed then, and no session started).
bool start_session(const AcceptContext& context, const AdmissionEntry& entry,
                   const std::shared_ptr<LinkConnection>& connection, BidiStream control) {
    // The keys come before anything is opened or spawned, so that on failure there is no session,
    // no on_end and no task to undo, only the core's record.
    auto keys = session_path_keys(*connection, context.options);
    if (!keys) return false;
    const auto& state = context.state;
    const auto& fixed = state->fixed();
    const auto mux = context.endpoint->mux();
    auto [ended_tx, ended_rx] = watch(false);
    const auto limits = fixed.video_queue_limits.value_or(std::pair{kDefaultMaxVideoFrames, kDefaultMaxVideoBytes});
    // The optional makes the end signal to the path task go out once, and the reset then drops its
    // sender. The lambda takes its own copies of the state and the entry because it runs after
    // this function has returned.
    auto on_end = [state, entry, ended = std::optional(std::move(ended_tx)),
                   release = context.options.times.mux_release]() mutable {
        if (ended) {
            ended->send(true);
            ended.reset();
        }
        session_ended(*state, entry, release);
    };
    SessionOpening opening{
        .is_host = true,
        .peer_id = hex_encode(entry.key.bytes()),
        .peer_name = entry.name,
        .mux = mux,
        .end_reason = {},
        .on_end = std::move(on_end),
        .max_video_frames = limits.first,
        .max_video_bytes = limits.second,
        .video_hook = {},
    };
    auto opened = open_link_session(fixed.executor, connection, std::move(control), std::move(opening));
    spawn(fixed.executor, note_close(state, connection, entry.placeholder), "session close note");

    // Always there: the established flag lets one connection per entry come this far, and an
    // established entry keeps its Mux entry until its session ends.
    auto inbox = state->take_path_receiver(entry.placeholder);
    // The sender of this new channel is dropped at once, so the path task gets an inbox that
    // nothing can write to.
    if (!inbox) inbox.emplace(channel<PathMessage>(kPathInboxCapacity).second);
    auto mux_connection = state->mux_connection(entry.placeholder);
    if (!mux_connection) mux_connection = std::make_shared<MuxConnection>(placeholder_address(entry.placeholder));
    PathContext path{
        .allow_loopback = fixed.allow_loopback,
        .relay_only = fixed.force_relay,
        .mux = mux,
        .connection = std::move(mux_connection),
        .candidates = context.candidates,
        .send_signal = signal_sender(state, entry.placeholder),
        .inbox = std::move(*inbox),
        .path_cell = std::move(opened.path_cell),
        .keys = std::move(*keys),
        .times = path_times(fixed),
    };
    spawn(fixed.executor, path_task(std::move(path), std::move(ended_rx)), "path task");

    log::info(kHostLog, "session with {} open", short_id(entry.key));
    // The session event is queued ahead of the status event under one lock, so the run loop has
    // the session before a status that counts it.
    state->locked([&](HostCore& core, const HostNow& now, HostEffects& out) {
        out.events.push_back(host_event::Session{std::move(opened.session)});
        core.publish_status(now, out);
    });
    return true;
}

asio::awaitable<void> accept_session(std::shared_ptr<AcceptContext> context, AdmissionEntry entry,
                                     std::shared_ptr<LinkConnection> connection) {
    HostLinkState& state = *context->state;
    const AcceptTimes& times = context->options.times;

    auto handshake = connection->established();
    const auto established = co_await with_timeout(times.handshake, std::move(handshake));
    // Two layers of failure: the outer value is missing when the time ran out, and the inner one
    // carries the cause when the connection closed during the handshake.
    if (!established) {
        session_failed(state, entry, "handshake timed out");
        co_return;
    }
    if (!*established) {
        session_failed(state, entry, close_cause_text(established->error()));
        co_return;
    }

    // Everything from here on, pairing included, acts on `entry.key`, so the key proved in the
    // handshake has to be that one, whatever configuration the connection was accepted with.
    if (connection->peer_device_key() != entry.key) {
        connection->close(kCloseError, "wrong device");
        session_failed(state, entry, "wrong device");
        co_return;
    }

    auto opening = accept_control_stream(*connection);
    auto control = co_await with_timeout(times.control_stream, std::move(opening));
    if (!control || !*control) {
        connection->close(kCloseError, "no control stream");
        session_failed(state, entry, "no control stream");
        co_return;
    }

    // The handshake and the control stream may together take up to 30 s with the default times.
    // The device may have been unpaired or the pairing window closed since its welcome, so the
    // core decides again here.
    const SessionStart start = state.start_session(entry.placeholder, std::make_shared<QuicSessionConnection>(connection));
    // For Stopped, PairingClosed and NotPaired the core has already queued the close through the
    // entry. With Gone there is no entry to close through, so the connection is closed directly
    // and no claim is left to give up.
    switch (start) {
        case SessionStart::Started: break;
        case SessionStart::Stopped: co_return;
        case SessionStart::Gone:
            connection->close(kCloseNotPaired, "not paired");
            co_return;
        case SessionStart::PairingClosed: session_failed(state, entry, "pairing closed meanwhile"); co_return;
        case SessionStart::NotPaired: session_failed(state, entry, "no longer paired"); co_return;
    }

    if (!start_session(*context, entry, connection, std::move(**control))) {
        // No session will ever end for this start: undo its count and its slot here.
        state.locked([&](HostCore& core, const HostNow& now, HostEffects& out) {
            core.abandon_session(entry.placeholder);
            core.publish_status(now, out);
        });
        // The close still has to reach the device through the entry.
        state.release_device_after(entry.placeholder, times.mux_release);
    }
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<HostLinkState> state, std::shared_ptr<QuicEndpoint> endpoint,
                                  WatchReceiver<CandidateList> candidates, AcceptOptions options) {
    // Shared, because the session tasks can outlive the loop, which returns when the endpoint
    // gives no more connections.
    const auto context = std::make_shared<AcceptContext>(
        AcceptContext{std::move(state), std::move(endpoint), std::move(candidates), std::move(options)});
    for (;;) {
        auto incoming = co_await context->endpoint->next_incoming();
        if (!incoming) co_return;
        // The claim comes before the first wait on this connection, so a second one from the same
        // address finds the entry taken.
        auto entry = context->state->claim_admission_at(incoming->remote());
        if (!entry) {
            incoming->ignore();
            continue;
        }
        const auto release_claim = [&] {
            context->state->locked(
                [&](HostCore& core, const HostNow&, HostEffects&) { core.release_claim(entry->placeholder); });
        };
        const auto config = server_config(*context, *entry);
        if (!config) {
            log::error(kHostLog, "TLS setup failed: {}", fmt_connect_error(config.error()));
            release_claim();
            incoming->refuse();
            continue;
        }
        auto accepted = co_await incoming->accept(*config);
        if (!accepted) {
            log::debug(kHostLog, "couldn't accept: {}", accepted.error().chain_text());
            release_claim();
            continue;
        }
        // The claim now belongs to accept_session. The handshake is awaited there, so a slow
        // device does not hold up the next incoming connection.
        spawn(context->state->fixed().executor, accept_session(context, std::move(*entry), std::move(*accepted)),
              "accept session");
    }
}

}  // namespace corvane::link

/*
 * Reaches a saved host from tasks on the link runtime and tells the window how it went. The start
 * functions copy what a task needs out of the App into a job, so the task never touches the App
 * itself and answers only through its event sender. A connect task tries once, then may go through
 * wake rounds; a reconnect task makes a few spaced tries without waking. Both end by reporting
 * either one session or one failure text. A separate bridge forwards a running session's events
 * until their channel closes.
 */
#include "window/connection_tasks.hpp"

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/client/wake_on_lan.hpp"
#include "corvane/link/wake_request.hpp"
#include "window/peer_text.hpp"
#include "window/reason_words.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kWakeRequestLog = "jexclient::wake";

void report_session(const AppEventSender& events, std::shared_ptr<link::LinkSession> link) {
    send_app_event(events, AppEvent{app_event::Connected{app_event::Connected::Session{std::move(link), std::nullopt}}});
}

void report_failure(const AppEventSender& events, std::string text) {
    send_app_event(events, AppEvent{app_event::Connected{std::move(text)}});
}

// Takes its arguments by reference, so they must stay alive until it finishes; both tasks await it
// at once with objects from their own frames. The secret is copied for each attempt, because the
// connect step consumes the one it gets.
asio::awaitable<link::ConnectResult> attempt_connect(const ConnectJob& job, const ConnectTarget& target,
                                                     const ConnectionSteps& steps) {
    auto pending = steps.connect(target, SecretBytes(job.identity_secret.view()), job.device_name, job.loopback,
                                 job.relay);
    co_return co_await std::move(pending);
}

// Whether the service took a wake request for the host; its failures are only logged, since the
// magic packets alone may still wake the host.
asio::awaitable<bool> ask_service_to_wake(const ConnectTarget& target, const std::string& token,
                                          const ConnectionSteps& steps) {
    auto pending = steps.wake_request(target.service_url, token);
    const auto asked = co_await std::move(pending);
    if (!asked) {
        log::debug(kWakeRequestLog, "asking the wake key: {}", asked.error());
        co_return false;
    }
    co_return *asked;
}

// A failure as the user reads it; the link's own text, which may name protocol codes, goes to
// the log.
std::string failure_words(const link::ConnectError& error) {
    log::info(kWindowLog, "connecting failed: {}", escape_control_characters(link::fmt_connect_error(error)));
    return connect_error_words(error);
}

// Only a host that seems to be absent is worth waking, and only if wake details are saved for it.
// The check on `target.wake` is also what allows connect_task to dereference it in its rounds.
bool starts_wake_rounds(const link::ConnectError& error, const ConnectTarget& target) {
    const auto kind = error.kind();
    return target.wake && (kind == link::ConnectError::Kind::HostOffline || kind == link::ConnectError::Kind::TimedOut);
}

}  // namespace

// The steps hold a reference to the runtime, so it must outlive every copy of them. The lambdas
// are not coroutines: they just return the awaitable, so no coroutine frame of their own refers
// back to their captures.
ConnectionSteps system_connection_steps(Runtime& runtime) {
    ConnectionSteps steps;
    steps.connect = [&runtime](ConnectTarget target, SecretBytes identity_secret, std::string device_name,
                               bool loopback, bool relay) {
        link::SavedHost host{.host_id = std::move(target.host_id), .service_url = std::move(target.service_url)};
        return link::connect_saved_host(runtime, std::move(host), std::move(identity_secret), std::move(device_name),
                                        loopback, relay);
    };
    steps.pair = [&runtime](link::ConnectRequest request) { return link::connect_to_host(runtime, std::move(request)); };
    steps.send_magic_packets = [](const protocol::WakeInfo& wake) { return send_magic_packet(wake, local_ipv4_table()); };
    steps.wake_request = [](std::string service_url, std::string wake_token) {
        return link::wake_request(std::move(service_url), std::move(wake_token));
    };
    steps.sleep = [](Clock::duration duration) { return sleep_for(duration); };
    return steps;
}

// GCC 12 pairs Asio's aligned_alloc for these coroutines' frames with the frame's own operator
// delete, which releases them with the matching aligned free, and warns although they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> connect_task(ConnectJob job, ConnectionSteps steps) {
    const ConnectTarget target = clone_connect_target(job.entry);
    auto first = co_await attempt_connect(job, target, steps);
    if (first) {
        report_session(job.events, std::move(*first));
        co_return;
    }
    link::ConnectError last = first.error();
    if (!starts_wake_rounds(last, target)) {
        report_failure(job.events, failure_words(last));
        co_return;
    }

    bool request_accepted = false;
    bool woken = false;
    // Each round signals, waits and tries again. The eight waits make 3+3+4+5+6+8+8+8 = 45 s, to
    // which the attempts' own time is added.
    for (std::size_t round = 0; round < kWakeWaits.size(); ++round) {
        const bool packets_sent = steps.send_magic_packets(*target.wake);
        // The service is asked in the second round only if it did not accept in the first; the
        // magic packets go out in every round.
        if (round < kWakeRequestRounds && !request_accepted && target.wake->token) {
            request_accepted = co_await ask_service_to_wake(target, *target.wake->token, steps);
        }
        // Stays true once any signal has left, so the break below can only happen in the first
        // round. The failure reported is then the one from the attempt before the rounds.
        woken = woken || packets_sent || request_accepted;
        // No wake signal went out: waiting would not change the answer.
        if (!woken) break;
        send_app_event(job.events, AppEvent{app_event::Waking{}});
        auto pause = steps.sleep(kWakeWaits[round]);
        co_await std::move(pause);
        auto again = co_await attempt_connect(job, target, steps);
        if (again) {
            report_session(job.events, std::move(*again));
            co_return;
        }
        // Only the newest error is kept, and so only the last one is logged and shown. A rejection
        // ends the rounds early; after any other failure the next round follows.
        last = again.error();
        if (last.kind() == link::ConnectError::Kind::Rejected) break;
    }
    report_failure(job.events, failure_words(last));
}

// Makes up to five tries, pausing before each one, the first included: 0.5+1+2+4+8 = 15.5 s of
// pauses in all. No wake signals are sent.
asio::awaitable<void> reconnect_task(ConnectJob job, ConnectionSteps steps) {
    const ConnectTarget target = clone_connect_target(job.entry);
    std::string last_error;
    for (std::size_t attempt = 1; attempt <= kReconnectPauses.size(); ++attempt) {
        // Sent before the pause, so the window can show the try's number during the wait. Tries
        // count from 1, hence the index one lower into the pauses.
        send_app_event(job.events, AppEvent{app_event::Reconnecting{attempt}});
        auto pause = steps.sleep(kReconnectPauses[attempt - 1]);
        co_await std::move(pause);
        auto result = co_await attempt_connect(job, target, steps);
        if (result) {
            log::info(kWindowLog, "connected again on try {}", attempt);
            report_session(job.events, std::move(*result));
            co_return;
        }
        // Every failed try is logged here, but only the last one's words reach the user.
        last_error = failure_words(result.error());
        if (result.error().kind() == link::ConnectError::Kind::Rejected) break;
    }
    report_failure(job.events,
                   fmt::format("the connection was lost, and connecting again did not work ({})", last_error));
}
#pragma GCC diagnostic pop

// The result of sending is ignored: even when the window has gone, the loop goes on taking events
// until the session's channel closes.
asio::awaitable<void> bridge_task(Receiver<ClientEvent> session_events, AppEventSender events) {
    for (;;) {
        auto event = co_await session_events.recv();
        if (!event) co_return;
        send_app_event(events, AppEvent{app_event::FromSession{std::move(*event)}});
    }
}

namespace {

ConnectJob connect_job(const App& app, const HostEntry& entry) {
    return ConnectJob{
        .entry = entry,
        .identity_secret = app.identity_secret,
        .device_name = app.options.device_name,
        .loopback = app.options.loopback,
        .relay = app.options.relay,
        .events = app.event_sender,
    };
}

}  // namespace

void start_connecting(App& app, const HostEntry& entry) {
    app.screen = screen::Connecting{
        .text = fmt::format("Connecting to {}", display_name(entry)),
        .detail = std::nullopt,
        .cancellable = false,
    };
    app.current_host_id = entry.host_id;
    // A task started before runs on and may still report; only the newest one is remembered.
    app.connection_task = app.runtime.spawn(connect_task(connect_job(app, entry), app.connection_steps), "connect");
}

// Leaves the screen and the current host as they are, unlike start_connecting; progress shows
// through the task's events.
void start_reconnecting(App& app, const HostEntry& entry) {
    app.connection_task = app.runtime.spawn(reconnect_task(connect_job(app, entry), app.connection_steps), "reconnect");
}

}  // namespace corvane::client

/*
 * Turns pasted text into a pairing attempt and its outcome into an event for the window. The text
 * is first read and checked on the caller's side, where anything but a usable link goes back to
 * the host list with a notice. A usable link puts up the connecting screen and moves into a job
 * that a spawned coroutine owns. The coroutine touches no app state: it reaches the window only
 * through the job's event sender, with one Connected that holds either the new session or the
 * failure's text.
 */
#include "window/pairing.hpp"

#include <array>
#include <utility>

#include "corvane/client/pairing_code.hpp"
#include "corvane/client/pairing_input.hpp"
#include "corvane/link/pairing_link.hpp"
#include "window/reason_words.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kCodeNotBuilt =
    "Pairing by code is not built yet: the service has to know codes first. Paste the pairing link the host "
    "shows instead.";
constexpr std::string_view kNotALink = "That is not a Corvane pairing link.";
constexpr std::string_view kWaitingForApproval = "Waiting for the host to approve this computer";

std::string_view input_error_text(PairingInputError error) {
    switch (error) {
        case PairingInputError::Empty: return "Paste the pairing link the host shows.";
        case PairingInputError::CheckDigit: return "One of the code's digits is wrong. Check it against the host.";
        case PairingInputError::NotACode: return "A pairing code has twelve digits.";
        case PairingInputError::NotALink: break;
    }
    // Reached for NotALink, and for a value outside the enumeration.
    return kNotALink;
}

struct Refusal {
    std::string_view word;
    std::string_view text;
};

// Matched by the exact word of a rejection. A rejection whose word is not listed gets the general
// wording for connection errors.
constexpr std::array kRefusals{
    Refusal{"bad_pairing", "That pairing link is not the host's current one. Show a new pairing code on the host."},
    Refusal{"pairing_denied", "The host's owner did not allow this computer."},
    Refusal{"pairing_closed",
            "That pairing link was already used, or it expired. Show a new pairing code on the host."},
    Refusal{"pairing_timeout", "The host's owner did not answer in time. Start pairing again."},
    Refusal{"pairing_contested",
            "Another device tried to use this pairing link, so it was cancelled. Start pairing again."},
};

// Replaces the whole screen, and keeps the user's text in the field so that it can be corrected
// rather than typed again.
void back_to_host_list(App& app, std::string input, std::string_view notice) {
    app.screen = screen::HostList{.input = std::move(input), .notice = std::string(notice)};
}

void report(const AppEventSender& events, app_event::Connected connected) {
    send_app_event(events, AppEvent{std::move(connected)});
}

}  // namespace

std::string pairing_error_text(const link::ConnectError& error) {
    if (error.kind() == link::ConnectError::Kind::Rejected) {
        for (const auto& refusal : kRefusals) {
            if (error.text() == refusal.word) return std::string(refusal.text);
        }
    }
    return connect_error_words(error);
}

// Every refusal returns before the connecting screen is set, so a bad input starts no task. The
// first two give back the text as it was entered, the last one the link as the reader cleaned it.
void start_pairing(App& app, std::string text) {
    auto input = read_pairing_input(text);
    if (!input) {
        back_to_host_list(app, std::move(text), input_error_text(input.error()));
        return;
    }
    if (std::holds_alternative<PairingCode>(*input)) {
        back_to_host_list(app, std::move(text), kCodeNotBuilt);
        return;
    }
    std::string link = std::move(std::get<PairingLinkText>(*input).text);
    // The code comes from the link and this computer's identity secret, before anything is sent.
    // No code, or an empty one, means there is nothing to compare with the host, so the text is
    // treated as no link.
    const auto code = pairing_code_for_link(link, app.identity_secret.view());
    if (!code || code->empty()) {
        back_to_host_list(app, std::move(link), kNotALink);
        return;
    }
    // Not cancellable, because no handle to the task is kept that could stop it.
    app.screen = screen::Connecting{.text = std::string(kWaitingForApproval), .detail = *code, .cancellable = false};
    // The host is known once it is paired: until then no outcome is about a saved one.
    app.current_host_id.reset();
    // The job gets its own copies of the app's values, so the task does not depend on the app
    // while it runs.
    PairJob job{
        .link = std::move(link),
        .identity_secret = app.identity_secret,
        .device_name = app.options.device_name,
        .loopback = app.options.loopback,
        .relay = app.options.relay,
        .events = app.event_sender,
    };
    // Nobody keeps the handle: the task ends by itself with its one report.
    app.runtime.spawn(pair_task(std::move(job), app.connection_steps), "pair");
}

// GCC 12 pairs Asio's aligned_alloc for this coroutine's frame with the frame's own operator
// delete, which releases it with the matching aligned free, and warns although they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> pair_task(PairJob job, ConnectionSteps steps) {
    // Parsed before the wipe, since the parse needs the link's text. Both parameters are taken by
    // value: they live in the coroutine's frame and stay valid while it is suspended.
    auto parsed = link::parse_pairing_link(job.link);
    // The link carries the pairing secret; its text is not needed any more.
    wipe_secret(job.link.data(), job.link.size());
    if (!parsed) {
        // A link that does not parse is reported the same way as a failed connection, so the
        // window has one kind of outcome to handle.
        report(job.events, app_event::Connected{pairing_error_text(parsed.error())});
        co_return;
    }
    const std::string service_url(parsed->service_url.buffer());
    // Built before the attempt from the link alone; it is handed on only if the attempt succeeds.
    NewHost new_host{.host_id = parsed->host.text(), .name = parsed->host_name, .service_url = service_url};
    link::ConnectRequest request{
        .service_url = service_url,
        .identity_secret = SecretBytes(job.identity_secret.view()),
        .device_name = job.device_name,
        .host_id = new_host.host_id,
        .pairing_secret = SecretBytes(parsed->secret.view()),
        .probe_window = std::nullopt,
        .loopback = job.loopback,
        .relay = job.relay,
    };
    auto pending = steps.pair(std::move(request));
    auto result = co_await std::move(pending);
    // Replaced as soon as the attempt is over and before the result is looked at, so that success
    // and failure both drop the pairing secret.
    parsed->secret = Secret<16>();
    if (!result) {
        report(job.events, app_event::Connected{pairing_error_text(result.error())});
        co_return;
    }
    report(job.events,
           app_event::Connected{app_event::Connected::Session{std::move(*result), std::move(new_host)}});
}
#pragma GCC diagnostic pop

}  // namespace corvane::client

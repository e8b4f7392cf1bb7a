#pragma once

#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/link/connect_error.hpp"
#include "window/app.hpp"
#include "window/connection_steps.hpp"

// Pairing with a new host from the window: the text pasted or typed into the pairing field (or
// given with --link) becomes a pairing attempt that waits while a person on the host approves,
// with the six-digit code on the connecting screen to compare with the host's.
namespace corvane::client {

// What the pairing task owns.
struct PairJob {
    std::string link;  // as the pairing input cleaned it
    Secret<32> identity_secret;
    std::string device_name;
    bool loopback = false;
    bool relay = false;
    AppEventSender events;
};

// Reads the text: a link shows the code and starts the pairing task (which cannot be stopped
// from the window and ends by itself); anything else goes back to the host list with the text in
// the field and a notice that says what to do instead.
void start_pairing(App& app, std::string text);

// Connects with the link's pairing secret and reports one Connected: the session with the new
// host, or a failure in words that tell the user what to do next.
asio::awaitable<void> pair_task(PairJob job, ConnectionSteps steps);

// The text for a failed pairing attempt: the host's refusals as instructions, anything else as the
// error's own display text.
std::string pairing_error_text(const link::ConnectError& error);

}  // namespace corvane::client

#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/client/connect_target.hpp"
#include "corvane/link/client_connect.hpp"
#include "window/app.hpp"
#include "window/connection_steps.hpp"

// The tasks that reach a saved host for the window, on the link runtime: the connect task (waking
// a sleeping host on a fixed schedule), the reconnect task after a session timed out, and the
// bridge that carries a session's events to the window. They report only through AppEvents.
namespace corvane::client {

// The wake rounds' waits after each round's wake signals: 45 s in all.
inline constexpr std::array<std::chrono::milliseconds, 8> kWakeWaits{
    std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(5),
    std::chrono::seconds(6), std::chrono::seconds(8), std::chrono::seconds(8), std::chrono::seconds(8)};
// The reconnect tries' pauses.
inline constexpr std::array<std::chrono::milliseconds, 5> kReconnectPauses{
    std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
    std::chrono::seconds(8)};
// The wake request is made in this many first rounds at most.
inline constexpr std::size_t kWakeRequestRounds = 2;

// What a connect or reconnect task owns.
struct ConnectJob {
    HostEntry entry;
    Secret<32> identity_secret;
    std::string device_name;
    bool loopback = false;
    bool relay = false;
    AppEventSender events;
};

asio::awaitable<void> connect_task(ConnectJob job, ConnectionSteps steps);
asio::awaitable<void> reconnect_task(ConnectJob job, ConnectionSteps steps);
asio::awaitable<void> bridge_task(Receiver<ClientEvent> session_events, AppEventSender events);

// Shows the connecting screen for the host and starts the connect task; its handle replaces the
// one kept before (whose task runs on).
void start_connecting(App& app, const HostEntry& entry);

// Starts the reconnect task for the host; its handle replaces the one kept before.
void start_reconnecting(App& app, const HostEntry& entry);

}  // namespace corvane::client

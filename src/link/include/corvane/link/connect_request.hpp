#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvane/base/secret.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/link/stun_servers.hpp"
#include "corvane/protocol/wall_clock.hpp"

namespace corvane::link {

// What a client hands the link to reach a host. The two secrets wipe themselves when the request
// goes; the texts are plain.
struct ConnectRequest {
    // The signalling service's URL; checked like every service URL.
    std::string service_url;
    // This device's identity secret; must be 32 bytes.
    SecretBytes identity_secret;
    // This device's name as the host will show it; cut to 64 bytes before use.
    std::string device_name;
    // The host's device id; white space around it is ignored.
    std::string host_id;
    // Only when this connection pairs the device; then exactly 16 bytes.
    std::optional<SecretBytes> pairing_secret;
    // How long the path prober looks for a direct path between rounds; 15 s when absent.
    std::optional<Clock::duration> probe_window;
    // Also offer 127.0.0.1 at the socket's port as a candidate, and accept the host's.
    bool loopback = false;
    // Open no UDP socket: every packet goes through the service's relay.
    bool relay = false;
};

// The system's wait before the next attempt to join a room: retry_delay's back-off with its
// random spread. Advances the attempt counter.
Clock::duration join_retry_wait(std::uint64_t& attempt);

// The client end's own waits; tests shorten them, callers keep the defaults.
struct ClientTimes {
    // Opening the service socket.
    Clock::duration service_connect = std::chrono::seconds(10);
    // From an open service socket to the host's answer.
    Clock::duration hello = std::chrono::seconds(10);
    // The same while pairing: a person approves on the host meanwhile.
    Clock::duration pairing_hello = std::chrono::seconds(75);
    // The QUIC handshake over the relay.
    Clock::duration handshake = std::chrono::seconds(15);
    // Between keep-alive pings on the service socket, the first one period after it opened.
    Clock::duration ping = std::chrono::seconds(20);
    // A service socket silent for longer than this is given up.
    Clock::duration silence = std::chrono::seconds(50);
    // For the close message when the link stops.
    Clock::duration close_allowance = std::chrono::seconds(1);
    // Between the session's end and the stop of the link's tasks.
    Clock::duration stopper = std::chrono::seconds(1);
    // Before the next attempt to join the room; advances the attempt counter.
    std::function<Clock::duration(std::uint64_t& attempt)> retry_wait = join_retry_wait;
};

// Everything connect_to_host takes besides the request: the defaults are the system's.
struct ClientOptions {
    ClientTimes times;
    // The STUN servers candidate gathering asks.
    StunServers stun_servers;
    // The wall clock that stamps hellos.
    protocol::FileTimeSource wall_clock = protocol::system_file_time;
};

}  // namespace corvane::link

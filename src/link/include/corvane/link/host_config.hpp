#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/link/secret_bytes.hpp"
#include "corvane/link/stun_servers.hpp"

namespace corvane::link {

// The host link's own fixed waits. Tests shorten them; the run command keeps the defaults.
struct HostWaits {
    // A joiner that has no accepted hello after this is kicked out of the room.
    std::chrono::nanoseconds joiner = std::chrono::seconds(5);
    // An admitted device that opens no QUIC connection within this loses its admission.
    std::chrono::nanoseconds admission = std::chrono::seconds(30);
    // Between shutdown_host and the end of the link's tasks, so that the service socket still
    // carries the last frames and its close.
    std::chrono::nanoseconds stop = std::chrono::milliseconds(250);
};

// What the host's run command hands start_host; consumed by it.
struct HostConfig {
    // This host's identity secret; must be 32 bytes.
    SecretBytes identity_secret;
    std::string service_url;
    // This host's name as clients see it; cut to 64 bytes.
    std::string device_name;
    // (device id text, name) pairs as "paired.json" stores them.
    std::vector<std::pair<std::string, std::string>> paired_devices;
    // 600 s when absent.
    std::optional<std::chrono::nanoseconds> pairing_window;
    // How long a pairing request waits for a person; 60 s when absent.
    std::optional<std::chrono::nanoseconds> approval_wait;
    // (frame count, byte count) of each session's video queue; 30 frames and 4 MiB when absent.
    std::optional<std::pair<std::size_t, std::size_t>> video_queue_limits;
    // How long a session's path prober looks for a direct path; 15 s when absent.
    std::optional<std::chrono::nanoseconds> probe_window;
    bool loopback_only = false;
    bool allow_loopback = false;
    bool force_relay = false;
    bool auto_approve_pairing = false;
    // The STUN servers the host's candidate gathering asks.
    StunServers stun_servers;
    HostWaits waits;
};

}  // namespace corvane::link

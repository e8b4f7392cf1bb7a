#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::host {

// The records a control pipe reply carries inside the host's state. Each is written as a
// compact JSON object with its members in declaration order, optional members left out when
// they have no value.

// A paired device.
struct Device {
    std::string device_id{};  // 64 lower-case hex digits
    std::string name{};
    std::optional<std::uint64_t> paired_at{};  // whole seconds since 1970, when known
    // A device the host holds but could not write to its list: why, in a sentence that names it.
    // It stays paired only until the host ends, unless a later write keeps it.
    std::optional<std::string> not_saved{};

    friend bool operator==(const Device&, const Device&) = default;
};

// The pairing request that waits for an answer.
struct Request {
    std::string device_id{};
    std::string name{};
    std::string code{};  // the six-digit code both devices show
    std::uint32_t seconds_left = 0;

    friend bool operator==(const Request&, const Request&) = default;
};

// The video stream being sent to the connected client.
struct StreamInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string source{};  // the picture source's name, as the session reports it
    std::uint32_t display = 0;
    std::int64_t bitrate = 0;  // target, bits per second
    double fps = 0.0;           // written as null when not finite, which readers refuse
    double kbps = 0.0;

    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// The connected client.
struct SessionInfo {
    std::string client_name{};
    std::string path{};  // "relay", "direct (LAN)", "direct (IPv6)", "direct (internet)", "loopback"
    bool paused = false;
    std::optional<StreamInfo> stream{};  // while a stream runs
    std::uint32_t rtt_ms = 0;
    // From the client's last statistics report, each when it held it.
    std::optional<double> client_fps{};
    std::optional<double> client_decode_ms{};
    std::optional<double> client_frame_age_ms{};

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

}  // namespace corvane::host

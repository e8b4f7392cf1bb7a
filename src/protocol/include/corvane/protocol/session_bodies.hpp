#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/protocol/input_bodies.hpp"

// Bodies of the handshake and of the stream.
namespace corvane::protocol {

inline constexpr std::int64_t kProtocolVersion = 1;

// The feature words of the hello and the welcome, in the order the host checks them.
inline constexpr std::array<std::string_view, 18> kFeatureWords = {
    "displays", "dataSaver", "region", "audio", "mic", "hostKeys", "mouse", "clipboard",
    "gamepad", "pen", "virtualDisplay", "frameRate", "hdr", "quality", "windowList",
    "windowPreviews", "windowActions", "privacyScreen",
};

// The words a client may offer, in the order it lists them.
inline constexpr std::array<std::string_view, 15> kClientFeatureOrder = {
    "displays", "windowList", "hostKeys", "mouse", "clipboard", "dataSaver", "region", "audio",
    "mic", "gamepad", "pen", "virtualDisplay", "frameRate", "hdr", "quality",
};

// A rectangle within a display, each value a fraction of its width or height.
struct Region {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    friend bool operator==(const Region&, const Region&) = default;
};

struct StreamDescription {
    std::string codec{};
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    std::string source{};
    double desktop_width = 0.0;
    double desktop_height = 0.0;
    std::int64_t generation = 0;
    std::optional<Region> region{};  // absent: the whole display
    bool hdr = false;
    friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
};

struct StreamQuality {
    std::optional<std::int64_t> bitrate{};
    std::optional<double> scale{};
    friend bool operator==(const StreamQuality&, const StreamQuality&) = default;
};

struct ClientHello {
    std::int64_t protocol_version = kProtocolVersion;
    std::string device_name{};
    Viewport viewport{};
    std::vector<std::string> codecs{};
    std::vector<std::string> features{};
    std::optional<std::string> platform{};
    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

struct HostWelcome {
    std::int64_t protocol_version = kProtocolVersion;
    std::string host_name{};
    StreamDescription stream;
    std::string input_mode{};
    std::vector<std::string> features{};
    std::optional<std::string> platform{};
    friend bool operator==(const HostWelcome&, const HostWelcome&) = default;
};

}  // namespace corvane::protocol

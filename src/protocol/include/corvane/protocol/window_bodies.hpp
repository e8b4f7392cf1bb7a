#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Bodies of the window list, previews, wake information, clipboard, controllers and pen.
namespace corvane::protocol {

struct WindowInfo {
    std::uint64_t id = 0;
    std::string title{};
    std::string app{};
    std::optional<std::uint32_t> display{};
    bool focused = false;
    bool minimized = false;
    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

struct WindowList {
    std::vector<WindowInfo> windows{};
    friend bool operator==(const WindowList&, const WindowList&) = default;
};

struct WindowPreviewRequest {
    std::uint64_t id = 0;
    std::optional<std::int64_t> max_edge{};
    friend bool operator==(const WindowPreviewRequest&, const WindowPreviewRequest&) = default;
};

// The host answers every preview request, without a picture when it could not take one.
struct WindowPreview {
    std::uint64_t id = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::vector<std::uint8_t>> jpeg{};
    friend bool operator==(const WindowPreview&, const WindowPreview&) = default;
};

enum class WindowActionKind : std::uint8_t { Minimize, Close };

struct WindowAction {
    std::uint64_t id = 0;
    WindowActionKind action = WindowActionKind::Minimize;
    friend bool operator==(const WindowAction&, const WindowAction&) = default;
};

struct DisplayPreviewRequest {
    bool enabled = false;
    std::optional<std::int64_t> max_width{};
    std::optional<std::int64_t> interval_ms{};
    friend bool operator==(const DisplayPreviewRequest&, const DisplayPreviewRequest&) = default;
};

struct DisplayPreview {
    std::uint32_t id = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> jpeg{};
    friend bool operator==(const DisplayPreview&, const DisplayPreview&) = default;
};

struct WakeInfo {
    std::string mac{};                   // six lower-case hex pairs joined by ':'
    std::optional<std::string> ipv4{};   // dotted decimal
    std::optional<std::string> token{};  // 64 lower-case hex digits
    friend bool operator==(const WakeInfo&, const WakeInfo&) = default;
};

struct ClipboardContent {
    std::string text{};
    friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

struct GamepadChange {
    std::uint8_t id = 0;  // the client's controller slot
    bool connected = false;
    std::optional<std::string> name{};
    friend bool operator==(const GamepadChange&, const GamepadChange&) = default;
};

// The pen's whole state at a change. The first six values are those of one pen sample.
struct PenState {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t pressure = 0;
    std::int8_t tilt_x = 0;
    std::int8_t tilt_y = 0;
    std::uint16_t twist = 0;
    bool in_range = false;
    bool contact = false;
    bool eraser = false;
    bool barrel = false;
    std::optional<std::uint16_t> index{};  // newest pen datagram's sequence, 65535 before the first
    friend bool operator==(const PenState&, const PenState&) = default;
};

}  // namespace corvane::protocol

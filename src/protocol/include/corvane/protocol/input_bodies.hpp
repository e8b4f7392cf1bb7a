#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Bodies of the text, viewport, input, cursor, statistics, clock and display messages.
namespace corvane::protocol {

// The client's view: the body of "viewport" and the "viewport" member of the hello.
struct Viewport {
    std::int64_t width = 0;   // physical pixels
    std::int64_t height = 0;  // physical pixels
    double scale = 1.0;       // physical pixels per logical unit
    std::string layout{};       // "window" or "fullscreen"; any text is kept
    friend bool operator==(const Viewport&, const Viewport&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// Modifier bits of "key" and "button"; other bits are 0 when sent and ignored when read.
inline constexpr std::uint32_t kModifierShift = 1;
inline constexpr std::uint32_t kModifierControl = 2;
inline constexpr std::uint32_t kModifierAlt = 4;
inline constexpr std::uint32_t kModifierGui = 8;

struct MouseButtonEvent {
    MouseButton button = MouseButton::Left;
    bool down = false;
    std::int64_t click_count = 0;
    std::uint32_t modifiers = 0;
    friend bool operator==(const MouseButtonEvent&, const MouseButtonEvent&) = default;
};

struct KeyEvent {
    std::int64_t usage = 0;  // USB HID usage on the keyboard page
    bool down = false;
    std::uint32_t modifiers = 0;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class GestureKind : std::uint8_t { Zoom, Rotate, SwipeHorizontal, SwipeVertical };

struct GestureEvent {
    GestureKind kind = GestureKind::Zoom;
    double value = 0.0;
    std::uint8_t phase = 0;  // 1 begins, 2 continues, anything else neither
    friend bool operator==(const GestureEvent&, const GestureEvent&) = default;
};

// One pointer shape of the host; the picture comes only with the first shape of an id.
struct CursorShape {
    std::uint32_t id = 0;
    double width = 0.0;
    double height = 0.0;
    double hot_x = 0.0;
    double hot_y = 0.0;
    std::optional<std::vector<std::uint8_t>> png{};
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

// Each side fills the values it measures.
struct StatsReport {
    std::optional<double> fps{};
    std::optional<double> kbps{};
    std::optional<std::int64_t> frames_dropped{};
    std::optional<double> codec_ms{};
    std::optional<double> frame_age_ms{};
    std::optional<double> rtt_ms{};
    friend bool operator==(const StatsReport&, const StatsReport&) = default;
};

struct ClockPing {
    std::uint32_t id = 0;
    std::int64_t client_time = 0;  // microseconds since 1970
    friend bool operator==(const ClockPing&, const ClockPing&) = default;
};

struct ClockPong {
    std::uint32_t id = 0;
    std::int64_t client_time = 0;  // copied from the ping
    std::int64_t host_time = 0;    // microseconds since 1970
    friend bool operator==(const ClockPong&, const ClockPong&) = default;
};

// One display of the host; the rectangle is in desktop pixels divided by the display's scale.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name{};
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool primary = false;
    bool is_virtual = false;  // "virtual" on the wire
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct DisplayList {
    std::vector<DisplayInfo> displays{};
    std::uint32_t current = 0;
    friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

struct VirtualDisplayState {
    bool enabled = false;
    std::optional<std::string> reason{};
    friend bool operator==(const VirtualDisplayState&, const VirtualDisplayState&) = default;
};

}  // namespace corvane::protocol

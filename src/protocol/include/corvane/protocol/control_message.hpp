#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "corvane/protocol/control_kind.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "corvane/protocol/session_bodies.hpp"
#include "corvane/protocol/window_bodies.hpp"

namespace corvane::protocol {

// The kinds that carry nothing or one bare value, each its own type named after its kind. On
// the wire the value travels in a one-field body under the key of the member.
struct Keyframe {
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct VideoPaused {
    bool paused = false;
    friend bool operator==(const VideoPaused&, const VideoPaused&) = default;
};
// Text for the host to type at its input focus.
struct Text {
    std::string text{};
    friend bool operator==(const Text&, const Text&) = default;
};
struct TextFocus {
    bool focused = false;
    friend bool operator==(const TextFocus&, const TextFocus&) = default;
};
struct Bye {
    std::string reason{};
    friend bool operator==(const Bye&, const Bye&) = default;
};
struct SelectDisplay {
    std::uint32_t id = 0;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};
struct DataSaver {
    bool enabled = false;
    friend bool operator==(const DataSaver&, const DataSaver&) = default;
};
struct Audio {
    bool enabled = false;
    friend bool operator==(const Audio&, const Audio&) = default;
};
struct Mic {
    bool enabled = false;
    friend bool operator==(const Mic&, const Mic&) = default;
};
struct FrameRate {
    std::uint32_t fps = 0;
    friend bool operator==(const FrameRate&, const FrameRate&) = default;
};
struct Hdr {
    bool enabled = false;
    friend bool operator==(const Hdr&, const Hdr&) = default;
};
struct ListWindows {
    friend bool operator==(const ListWindows&, const ListWindows&) = default;
};
struct SelectWindow {
    std::uint64_t id = 0;
    friend bool operator==(const SelectWindow&, const SelectWindow&) = default;
};

// One control message. The alternative's index is its kind's index (`ControlKind`).
using ControlMessage = std::variant<
    ClientHello, HostWelcome, StreamDescription, Viewport, Keyframe, VideoPaused,
    MouseButtonEvent, KeyEvent, Text, GestureEvent, CursorShape, TextFocus, WakeInfo, StatsReport,
    ClockPing, ClockPong, Bye, DisplayList, SelectDisplay, DisplayPreviewRequest, DisplayPreview,
    DataSaver, Region, Audio, Mic, ClipboardContent, GamepadChange, PenState, VirtualDisplayState,
    FrameRate, Hdr, StreamQuality, ListWindows, WindowList, SelectWindow, WindowPreviewRequest,
    WindowPreview, WindowAction>;

static_assert(std::variant_size_v<ControlMessage> == kControlKindCount);

inline ControlKind control_kind(const ControlMessage& message) {
    return static_cast<ControlKind>(message.index());
}

}  // namespace corvane::protocol

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::protocol {

// The 38 kinds of control message. The value is the kind's index on the wire and its place in
// the `ControlMessage` variant.
enum class ControlKind : std::uint8_t {
    Hello,
    Welcome,
    Stream,
    Viewport,
    Keyframe,
    VideoPaused,
    Button,
    Key,
    Text,
    Gesture,
    Cursor,
    TextFocus,
    Wake,
    Stats,
    Ping,
    Pong,
    Bye,
    Displays,
    SelectDisplay,
    DisplayPreviews,
    DisplayPreview,
    DataSaver,
    Region,
    Audio,
    Mic,
    Clipboard,
    Gamepad,
    Pen,
    VirtualDisplay,
    FrameRate,
    Hdr,
    Quality,
    ListWindows,
    Windows,
    SelectWindow,
    PreviewWindow,
    WindowPreview,
    WindowAction,
};

inline constexpr std::size_t kControlKindCount = 38;

// Which side acts on a kind when it arrives; the other side ignores it.
enum class ControlDirection : std::uint8_t { ClientToHost, HostToClient, Both };

// The kind's name on the wire: ASCII camelCase, such as "videoPaused".
std::string_view control_kind_name(ControlKind kind);

// The kind with exactly this name (case-sensitive), or nothing.
std::optional<ControlKind> control_kind_from_name(std::string_view name);

ControlDirection control_kind_direction(ControlKind kind);

}  // namespace corvane::protocol

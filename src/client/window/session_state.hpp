#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/client/button_state.hpp"
#include "corvane/client/key_state.hpp"
#include "corvane/platform/clipboard.hpp"
#include "corvane/platform/gui_textures.hpp"
#include "corvane/platform/hdr_output.hpp"
#include "corvane/platform/pen_input.hpp"
#include "corvane/protocol/clipboard_echo.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "media/sound_threads.hpp"
#include "window/controller_poller.hpp"
#include "window/keyboard_hook.hpp"

// The parts of a session's window state that its input, switches, upkeep and picture keep; the
// session view (app.hpp) holds one of each.
namespace corvane::client {

using SteadyTime = std::chrono::steady_clock::time_point;

// The host's pointer as it last reported it.
struct HostPointer {
    std::uint16_t x = 0;  // 0 to 65535 across the picture
    std::uint16_t y = 0;
    bool visible = false;
    std::uint32_t shape = 0;
    friend bool operator==(const HostPointer&, const HostPointer&) = default;
};

// A cursor shape of the host as the window draws it: its texture, size and hotspot in host pixels.
struct CursorTexture {
    std::string name{};  // "cursor-{id}"
    platform::GuiTextureId texture = nullptr;
    double width = 0;
    double height = 0;
    double hot_x = 0;
    double hot_y = 0;
};

// The latest preview of one of the host's displays.
struct PreviewTexture {
    std::string name{};  // "preview-{id}"
    platform::GuiTextureId texture = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The pen as the host was last told of it.
struct PenState {
    double x = 0;  // fractions of the host's display
    double y = 0;
    float pressure = 0;
    float tilt_x = 0;
    float tilt_y = 0;
    float twist = 0;
    bool in_range = false;
    bool contact = false;
    bool eraser = false;
    bool barrel = false;
    friend bool operator==(const PenState&, const PenState&) = default;
};

// What the window holds of the user's input on the host's behalf, and how pointer input reaches
// the host.
struct InputState {
    // Key and button times count from here (the window's start).
    SteadyTime window_started{};
    std::uint64_t last_input_ms = 0;
    KeyState keys{};
    ButtonState buttons{};
    // Input is held back from the host: the window has no focus, or an overlay is up.
    bool input_suspended = false;
    // Keys that went down while input was held back (HID usages, no repeats), whose auto-repeats
    // must not reach the host afterwards.
    std::vector<std::uint16_t> held_while_suspended{};
    std::optional<PenState> last_pen{};
    // The modifier keys the keyboard hook reported down, bit n for usage 0xE0 + n.
    std::uint8_t held_modifiers = 0;
    // The modifier usages the window's own modifier state held at the last look.
    std::vector<std::uint16_t> window_modifiers{};

    bool mouse_captured = false;
    // The present capture was made by the capture-for-games rule.
    bool captured_for_game = false;
    // The host hides its pointer while the mouse is free: a game may want the mouse.
    bool host_pointer_hidden = false;
    bool pointer_shown = true;
    // When the games rule's wait started (ms since the window started).
    std::optional<std::uint64_t> games_timer_ms{};
    // A capture change for the next frame: true captures, false frees.
    std::optional<bool> pending_capture{};

    // The host takes whole-unit pointer motion and wheel turns ("mouse").
    bool whole_unit_pointer = false;
    // 1 Windows, 2 Linux, 0 anything else.
    std::uint8_t host_platform = 0;
    float pointer_speed = 1.0f;
    std::array<float, 2> motion_remainder{};
    std::array<float, 2> wheel_remainder{};
};

// The session's share of the clipboard: what went each way, and the window's clipboard.
struct ClipboardShare {
    protocol::ClipboardEcho echo{};
    std::shared_ptr<platform::Clipboard> local;
};

// The picture quality the user asked for: a bitrate (none: the host chooses) and a resolution.
struct QualityChoice {
    std::optional<std::uint64_t> bitrate{};
    std::uint32_t resolution = 100;  // percent
    friend bool operator==(const QualityChoice&, const QualityChoice&) = default;
};

// The windows and panels over the picture. Their drawing belongs to the session's menus and
// panels; the view needs to know which are up.
struct Overlays {
    bool displays_open = false;
    float displays_openness = 0.0f;
    bool displays_dragging = false;
    // The display switcher is armed: letting go of Ctrl+Alt switches displays.
    bool switcher_armed = false;
    bool menu_open = false;
    bool quality_open = false;
    bool windows_open = false;
    bool stats_shown = false;
    // The displays panel's handle while it is dragged: the openness it started from and how far
    // the pointer went since (points).
    float displays_drag_start = 0.0f;
    float displays_drag_offset = 0.0f;
    // The windows list's selected window, kept between frames.
    std::optional<std::uint64_t> windows_selected{};
};

// A Ctrl+Alt hold of the display switcher; `Overlays::switcher_armed` says whether letting go
// switches.
struct SwitcherState {
    // When the hold began (ms of the input clock); none while no hold is under way.
    std::optional<std::uint64_t> held_since{};
    // The display the hold points at.
    std::optional<std::uint32_t> target{};
    // Another key cancelled the hold.
    bool cancelled = false;
    // A key other than a modifier or an arrow went down since the last frame, or in this hold.
    bool other_key_now = false;
    bool other_key_in_hold = false;
};

// A rectangle in points.
struct PointRect {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    bool contains(float x, float y) const { return x >= left && x <= right && y >= top && y <= bottom; }
    friend bool operator==(const PointRect&, const PointRect&) = default;
};

// The title bar and the picture as the upkeep laid them out for this frame.
struct TitleBarLayout {
    // The picture's own area: below the bar in a window, above it in full screen.
    std::optional<PointRect> picture{};
    // The bar itself.
    std::optional<PointRect> bar{};
};

// What the window's own devices are reached through: the system's, or a test's.
struct SessionDevices {
    // The window's clipboard; none when it cannot be reached.
    std::function<std::shared_ptr<platform::Clipboard>()> clipboard;
    SoundSystem sound{};
    ControllersOpener open_controllers;
    GrabInstaller install_grab;
    std::shared_ptr<HookSlot> hook_slot{};
    // Hands a key the keyboard hook took to the window (hook_key_feed).
    HookKeyCallback key_feed;
    // The pen's inputs since the last call, for the window and the picture's rectangle.
    std::function<std::vector<platform::PenInput>(std::uintptr_t, std::optional<platform::PixelRect>)> attach_pen;
    // Whether the screen under the window shows HDR.
    std::function<bool(std::uintptr_t)> screen_is_hdr;
    // The HDR output over the window, for its HDR view.
    std::function<Result<std::unique_ptr<platform::HdrOutput>>(std::uintptr_t)> open_hdr_output;
};

// The devices of this system; key_feed is the window's to set.
SessionDevices system_session_devices();

}  // namespace corvane::client

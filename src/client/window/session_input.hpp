#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/client/key_state.hpp"
#include "corvane/platform/window_host.hpp"
#include "corvane/platform/window_input.hpp"
#include "window/app.hpp"

struct ImDrawList;

// Each frame's input of the session view for the host: the keyboard hook's keys, the window's
// key, clipboard, pointer, button and wheel events and its modifiers; when input is held back,
// the zoom by Ctrl+Alt and the wheel, the view following the pointer, the capture a game asks
// for by hiding its pointer, and the host's pointer over the picture.
namespace corvane::client {

// Where things are this frame, in points.
struct ViewGeometry {
    PointRect area{};     // the central area
    PointRect picture{};  // the picture's rectangle (it may reach beyond the area)
    PointRect input{};    // where clicks go to the host
    // The displays panel's lower edge: pointer events above it are the panel's.
    float panel_bottom = 0;
    float pixels_per_point = 1;
};

// What the frame's events left for the later steps.
struct FrameInputOutcome {
    std::vector<ShortcutAction> actions{};
    double zoom_steps = 0;
    bool zoom_asked = false;
    bool raw_motion = false;
    // Pointer moves and presses that count for the games rule.
    bool moved_over_picture = false;
    bool pressed_over_picture = false;
};

// The USB HID usage of a key in the window's key table; none for keys the host is not sent.
std::optional<std::uint16_t> key_usage(platform::KeyName key);

// The usage a key event sends: by the key's place on the keyboard where the window system gives
// one (the keyboard hook's scan-code table, so every key of the keyboard reaches the host as the
// key it is), else by its name; none for keys the host is not sent and for the modifier keys,
// which reach the host through the window's modifier state.
std::optional<std::uint16_t> key_event_usage(const platform::input::Key& key);

// Input to the host is held back while the window has no focus or an overlay is up (unless the
// display switcher is armed); holding it back releases what the host holds.
void gate_input(SessionView& view, platform::WindowHost& window, bool focused, bool overlay_up);

// While the window is put away its keys are the corner window's and reach no host; one held as the
// window is taken up is held back until let go, so that its auto-repeats do not either.
void hold_back_put_away_keys(SessionView& view, const platform::FrameInput& input);

// The keys the keyboard hook took since the last frame.
void drain_hook_keys(SessionView& view, FrameInputOutcome& outcome);

// Brings the host's modifiers to the window's own: Ctrl, Shift, Alt (right Alt as itself, AltGr
// without Ctrl), Command.
void sync_window_modifiers(SessionView& view, const platform::Modifiers& modifiers, FrameInputOutcome& outcome);

// The window's events of this frame, in order.
void handle_frame_events(SessionView& view, const ViewGeometry& geometry, const platform::FrameInput& input,
                         FrameInputOutcome& outcome);

// Zooms the view by the frame's Ctrl+Alt+wheel steps around the pointer.
void apply_wheel_zoom(SessionView& view, const ViewGeometry& geometry, const platform::FrameInput& input,
                      const FrameInputOutcome& outcome);

// Where the pen may draw for the host: the picture within the input rectangle, while input goes
// to a host that takes the pen.
void set_pen_area(SessionView& view, const ViewGeometry& geometry);

// How long a host's hidden pointer and a pointer moving over the picture wait before the mouse is
// captured for a game.
inline constexpr std::uint64_t kGamesRuleMs = 200;

// Captures the mouse for a game that hides the host's pointer: 200 ms after the pointer moved
// over the picture, at once when it was clicked there.
void games_rule(SessionView& view, const FrameInputOutcome& outcome);

// Keeps a captured pointer in the window.
void recentre_captured_pointer(SessionView& view, platform::WindowHost& window, const ViewGeometry& geometry,
                               const platform::FrameInput& input, const FrameInputOutcome& outcome);

// The pointer over the picture: the window's own hidden, the host's painted.
void show_host_pointer(SessionView& view, platform::WindowHost& window, ImDrawList& painter,
                       const ViewGeometry& geometry, const platform::FrameInput& input, bool overlay_up);

}  // namespace corvane::client

/*
 * Turns one frame's window input into keys, pointer events and scrolling for the session's host,
 * working on the shared state in SessionView. gate_input decides whether input is held back, and
 * the event functions read that decision from input_suspended. handle_frame_events and
 * drain_hook_keys collect shortcuts in a FrameInputOutcome; the former also notes zoom steps, raw
 * motion and activity over the picture there. apply_wheel_zoom, games_rule and
 * recentre_captured_pointer read those notes, so they need the outcome after the events have been
 * handled. Absolute positions are sent while the mouse is free, relative motion while it is
 * captured.
 */
#include "window/session_input.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/client/scancode.hpp"
#include "window/input_routing.hpp"
#include "window/pen_and_pointer.hpp"
#include "window/session_panels.hpp"
#include "window/session_toggles.hpp"

namespace corvane::client {

namespace {

using platform::KeyName;

// USB HID keyboard usages, in the numbering key_usage returns: letters start at 4 for A, so C is 4
// + 2 = 6. The window's modifier state is turned into the modifier usages below.
constexpr std::uint16_t kUsageC = 6;
constexpr std::uint16_t kUsageV = 25;
constexpr std::uint16_t kUsageX = 27;
constexpr std::uint16_t kRightArrow = 79;
constexpr std::uint16_t kLeftArrow = 80;
constexpr std::uint16_t kLeftCtrl = 224;
constexpr std::uint16_t kLeftShift = 225;
constexpr std::uint16_t kLeftAlt = 226;
constexpr std::uint16_t kLeftGui = 227;
constexpr std::uint16_t kRightAlt = 230;

// One wheel notch in the units of a Windows wheel.
constexpr float kWheelNotch = 120.0f;
// A page of the wheel, in lines.
constexpr float kLinesPerPage = 10.0f;
// Scroll points per line for a host that takes them (Windows and Linux hosts scroll by more).
constexpr float kScrollPerLine = 40.0f;
constexpr float kScrollPerLineKnownHost = 80.0f;
// Points of smooth scrolling that make one zoom step.
constexpr double kPointsPerZoomStep = 40.0;

// Where a point lies on the picture, as fractions of it; (0, 0) for a picture without size.
Point picture_fraction(const PointRect& picture, float x, float y) {
    // Written as a negated test so that a NaN size is caught along with zero and negative ones,
    // before the divisions below.
    if (!(picture.width() > 0) || !(picture.height() > 0)) return Point{0, 0};
    return Point{(x - picture.left) / picture.width(), (y - picture.top) / picture.height()};
}

// The point of the host's display under a fraction of the picture, through the zoomed view.
Point host_point(const ZoomView& view, Point fraction) {
    // s is the share of the display the view shows. At zoom 2 with view.x at 0.25, the middle of
    // the picture (0.5) is 0.25 + 0.5 * 0.5 = 0.5 of the display.
    const double s = 1.0 / view.zoom;
    return Point{view.x + fraction.x * s, view.y + fraction.y * s};
}

bool zoomed(const ZoomView& view) { return view.zoom > ZoomConstants::kZoomedThreshold; }

// A zoomed view shows the part of the host's display at the pointer's place on the picture.
void follow_pointer(ZoomView& view, Point fraction) {
    // The view's corner runs from 0 to 1 - s, so the view stays within the display. At zoom 4 a
    // pointer at 0.5 puts the corner at 0.375 and shows 0.375 to 0.625; host_point then gives 0.5
    // again, so the pointer's fraction of the picture is also its fraction of the display.
    const double s = 1.0 / view.zoom;
    view.x = std::clamp(fraction.x, 0.0, 1.0) * (1.0 - s);
    view.y = std::clamp(fraction.y, 0.0, 1.0) * (1.0 - s);
}

// A shortcut that route_key recognises is only noted in the outcome; nothing here carries it out.
void key_through(SessionView& view, std::uint16_t usage, bool down, FrameInputOutcome& outcome) {
    if (const auto action = route_key(view.input, usage, down, *view.client_session)) outcome.actions.push_back(*action);
}

// A paste at the host gets the window's newest clipboard text first.
void paste_rule(SessionView& view, std::uint16_t usage) {
    if (usage != kUsageV) return;
    // Read from the key state, so the modifiers must have been routed before the V is.
    const std::uint32_t bits = key_state_modifier_bits(view.input.keys);
    if (!(bits & (protocol::kModifierControl | protocol::kModifierGui))) return;
    if (!view.clipboard || !view.clipboard_pending) return;
    // Cleared as the text goes out, so an auto-repeated V does not send the same text again.
    view.clipboard_pending = false;
    send_clipboard(*view.clipboard, *view.client_session);
}

// The clipboard goes out before the V is routed; the other way round the host could paste its old
// text. The left and right arrows are the two keys the switcher is not told of here.
void key_pressed(SessionView& view, std::uint16_t usage, FrameInputOutcome& outcome) {
    if (usage != kRightArrow && usage != kLeftArrow) switcher_key_pressed(view);
    paste_rule(view, usage);
    key_through(view, usage, true, outcome);
}

// Drops the fraction toward zero (2.7 gives 2, -2.7 gives -2) and clamps before the cast, which
// would be undefined for a value outside the 16-bit range. Callers keep what was cut off as their
// remainder and rule out NaN beforehand.
std::int16_t whole_units(float value) {
    return static_cast<std::int16_t>(std::clamp(std::trunc(value), -32768.0f, 32767.0f));
}

protocol::MouseButton mouse_button(platform::PointerButton button) {
    switch (button) {
        case platform::PointerButton::Primary: return protocol::MouseButton::Left;
        case platform::PointerButton::Secondary: return protocol::MouseButton::Right;
        case platform::PointerButton::Middle: return protocol::MouseButton::Middle;
        case platform::PointerButton::Back: return protocol::MouseButton::Back;
        case platform::PointerButton::Forward: return protocol::MouseButton::Forward;
    }
    // Reached only by a value outside the enumeration; each named button returns above.
    return protocol::MouseButton::Left;
}

// Looks through the whole frame, so it does not matter whether the key's press comes before or
// after the clipboard event.
bool frame_holds_press(const platform::FrameInput& input, KeyName key) {
    return std::ranges::any_of(input.events, [key](const platform::InputEvent& event) {
        const auto* pressed = std::get_if<platform::input::Key>(&event);
        return pressed && pressed->key == key && pressed->pressed;
    });
}

// A clipboard shortcut of the window: a tap of its letter, unless the frame has the letter's own
// press, which goes to the host by itself.
void clipboard_shortcut(SessionView& view, const platform::FrameInput& input, KeyName letter, std::uint16_t usage,
                        FrameInputOutcome& outcome) {
    // Without this the host would get the letter twice, once from the key event and once from the
    // tap. The tap sends down and up together, so the letter is not left held at the host.
    if (frame_holds_press(input, letter)) return;
    paste_rule(view, usage);
    key_through(view, usage, true, outcome);
    key_through(view, usage, false, outcome);
}

void pointer_moved(SessionView& view, const ViewGeometry& geometry, const platform::input::PointerMoved& moved,
                   FrameInputOutcome& outcome) {
    InputState& input = view.input;
    const Point fraction = picture_fraction(geometry.picture, moved.x, moved.y);
    // The view moves first, because the host's point below is worked out through it. A captured
    // mouse leaves the view where it is.
    if (!input.mouse_captured && zoomed(view.view)) follow_pointer(view.view, fraction);
    if (!input.mouse_captured && !input.input_suspended) {
        const Point host = host_point(view.view, fraction);
        // A pointer beyond the picture is sent as the nearest point on the display's edge.
        route_pointer_event(input, PositionInput{std::clamp(host.x, 0.0, 1.0), std::clamp(host.y, 0.0, 1.0)},
                            *view.client_session);
    }
    // The picture may reach beyond the input rectangle, so the point has to lie in both, and below
    // the panel.
    if (geometry.picture.contains(moved.x, moved.y) && geometry.input.contains(moved.x, moved.y) &&
        moved.y > geometry.panel_bottom) {
        outcome.moved_over_picture = true;
    }
}

void mouse_moved(SessionView& view, const platform::input::MouseMoved& moved) {
    InputState& input = view.input;
    if (!input.mouse_captured || input.input_suspended) return;
    // An infinite or NaN step would stay in the remainder and spoil every later motion.
    if (!std::isfinite(moved.dx) || !std::isfinite(moved.dy)) return;
    const float dx = moved.dx * input.pointer_speed;
    const float dy = moved.dy * input.pointer_speed;
    if (input.whole_unit_pointer) {
        // Slow motion is carried over instead of lost: two steps of 0.6 send nothing at first and
        // keep 0.6, then make 1.2, send 1 and keep 0.2. A step too large for 16 bits leaves its
        // surplus in the remainder too.
        const float rx = input.motion_remainder[0] + dx;
        const float ry = input.motion_remainder[1] + dy;
        const RawMotionInput send{whole_units(rx), whole_units(ry)};
        input.motion_remainder = {rx - send.dx, ry - send.dy};
        if (send.dx != 0 || send.dy != 0) route_pointer_event(input, send, *view.client_session);
        return;
    }
    if (dx != 0 || dy != 0) route_pointer_event(input, MotionInput{dx, dy}, *view.client_session);
}

void pointer_button(SessionView& view, const ViewGeometry& geometry, const platform::input::Button& button,
                    FrameInputOutcome& outcome) {
    InputState& input = view.input;
    const protocol::MouseButton which = mouse_button(button.button);
    const bool inside = geometry.picture.contains(button.x, button.y) && geometry.input.contains(button.x, button.y);
    // Noted before the check for held-back input, so such a press still counts for games_rule.
    if (button.pressed && inside && button.y > geometry.panel_bottom) outcome.pressed_over_picture = true;
    // While input is held back a new press is dropped, and a release goes on only for a button
    // recorded as held.
    if (input.input_suspended) {
        if (button.pressed) return;
        if (std::ranges::find(input.buttons.held, which) == input.buttons.held.end()) return;
    }
    const Point host = host_point(view.view, picture_fraction(geometry.picture, button.x, button.y));
    const auto events = track_mouse_button(input.buttons, which, button.pressed, WindowPoint{button.x, button.y}, host.x,
                                           host.y, inside, input_clock_ms(input));
    // A release of a button the host holds passes even while input is held back.
    const bool suspended = std::exchange(input.input_suspended, false);
    for (const RoutedInput& event : events) route_pointer_event(input, event, *view.client_session);
    input.input_suspended = suspended;
}

void wheel_turned(SessionView& view, const ViewGeometry& geometry, const platform::FrameInput& frame,
                  const platform::input::Wheel& wheel, FrameInputOutcome& outcome) {
    InputState& input = view.input;
    // The wheel event is placed by the frame's pointer position. A captured mouse scrolls wherever
    // that is.
    const bool over_picture = frame.pointer && geometry.picture.contains((*frame.pointer)[0], (*frame.pointer)[1]);
    if (!input.mouse_captured && !over_picture) return;
    if (!std::isfinite(wheel.dx) || !std::isfinite(wheel.dy)) return;
    const platform::Modifiers& held = wheel.modifiers;
    // Ctrl with right Alt is how AltGr can arrive, so it scrolls instead of zooming. Steps add up
    // over the frame for apply_wheel_zoom, and the host gets none of this turn: 80 points make 80
    // / 40 = 2 steps, while a line or a page counts as one.
    if (held.ctrl && held.alt && !held.right_alt && host_offers(view, "region") && frame.pointer) {
        outcome.zoom_steps += wheel.unit == platform::WheelUnit::Point ? wheel.dy / kPointsPerZoomStep : wheel.dy;
        outcome.zoom_asked = true;
        return;
    }
    if (wheel.unit == platform::WheelUnit::Point) {
        if (wheel.dx != 0 || wheel.dy != 0) {
            route_pointer_event(input, ScrollInput{wheel.dx, wheel.dy}, *view.client_session);
        }
        return;
    }
    // Checked before the remainders are touched, so turns made while input is held back do not add
    // to a later scroll.
    if (input.input_suspended) return;
    const float lines = wheel.unit == platform::WheelUnit::Page ? kLinesPerPage : 1.0f;
    const float dx = wheel.dx * lines;
    const float dy = wheel.dy * lines;
    if (input.whole_unit_pointer) {
        // A Windows wheel turns right and forward in positive steps; the window's x is to the left.
        const float rx = input.wheel_remainder[0] - dx * kWheelNotch;
        // Fractions of a unit are carried over as in mouse_moved. A quarter of a line is 30 units,
        // and a page is 10 * 120 = 1200.
        const float ry = input.wheel_remainder[1] + dy * kWheelNotch;
        const WheelInput send{whole_units(rx), whole_units(ry)};
        input.wheel_remainder = {rx - send.dx, ry - send.dy};
        if (send.dx != 0 || send.dy != 0) route_pointer_event(input, send, *view.client_session);
        return;
    }
    // The line and page units become points here: one page is 10 * 80 = 800 points when
    // host_platform is set, and 400 when it is 0.
    const float per_line = input.host_platform != 0 ? kScrollPerLineKnownHost : kScrollPerLine;
    if (dx != 0 || dy != 0) route_pointer_event(input, ScrollInput{dx * per_line, dy * per_line}, *view.client_session);
}

}  // namespace

// Letters, 1 to 9 and F1 to F12 are runs in both numberings, so an offset is enough: C is 4 + 2 =
// 6 and F12 is 58 + 11 = 69. This relies on KeyName keeping each run in order without gaps.
std::optional<std::uint16_t> key_usage(platform::KeyName key) {
    const auto index = static_cast<int>(key);
    if (key >= KeyName::A && key <= KeyName::Z) return static_cast<std::uint16_t>(4 + index - static_cast<int>(KeyName::A));
    if (key >= KeyName::Num1 && key <= KeyName::Num9) {
        return static_cast<std::uint16_t>(30 + index - static_cast<int>(KeyName::Num1));
    }
    if (key >= KeyName::F1 && key <= KeyName::F12) return static_cast<std::uint16_t>(58 + index - static_cast<int>(KeyName::F1));
    switch (key) {
        // HID places 0 after 9, so it cannot join the run that starts at 1.
        case KeyName::Num0: return 39;
        case KeyName::Enter: return 40;
        case KeyName::Escape: return 41;
        case KeyName::Backspace: return 42;
        case KeyName::Tab: return 43;
        case KeyName::Space: return 44;
        case KeyName::Minus: return 45;
        // Names for the plain and the shifted character of one key share its usage; the Shift
        // travels separately as a modifier.
        case KeyName::Plus:
        case KeyName::Equals: return 46;
        case KeyName::OpenBracket: return 47;
        case KeyName::CloseBracket: return 48;
        case KeyName::Backslash:
        case KeyName::Pipe: return 49;
        case KeyName::Semicolon:
        case KeyName::Colon: return 51;
        case KeyName::Quote: return 52;
        case KeyName::Backtick: return 53;
        case KeyName::Comma: return 54;
        case KeyName::Period: return 55;
        case KeyName::Slash:
        case KeyName::Questionmark: return 56;
        case KeyName::Insert: return 73;
        case KeyName::Home: return 74;
        case KeyName::PageUp: return 75;
        case KeyName::Delete: return 76;
        case KeyName::End: return 77;
        case KeyName::PageDown: return 78;
        case KeyName::ArrowRight: return 79;
        case KeyName::ArrowLeft: return 80;
        case KeyName::ArrowDown: return 81;
        case KeyName::ArrowUp: return 82;
        default: return std::nullopt;
    }
}

std::optional<std::uint16_t> key_event_usage(const platform::input::Key& key) {
    // A known place decides alone: if the scan code has no usage, the key's name is not tried
    // instead.
    const auto usage = key.place ? scancode_to_usage(key.place->scan_code, key.place->extended) : key_usage(key.key);
    if (usage && is_modifier_usage(*usage)) return std::nullopt;
    return usage;
}

// Acts on changes: releases go out once as input is suspended, and the records are cleared once as
// it returns. Call it before the frame's events are handled, since they read input_suspended.
void gate_input(SessionView& view, platform::WindowHost& window, bool focused, bool overlay_up) {
    InputState& input = view.input;
    const bool suspended = !focused || (overlay_up && !view.overlays.switcher_armed);
    if (suspended && !input.input_suspended) {
        // The releases go out before the flag is raised; pointer_button likewise lowers the flag
        // while its releases pass.
        release_all_input(input, *view.client_session);
        input.input_suspended = true;
    }
    // Repeated in every suspended frame, so a capture that begins in the meantime is ended as
    // well.
    if (suspended) set_mouse_capture(view, window, false);
    if (!suspended && input.input_suspended) {
        // The host was told of every release as the input went away.
        key_state_reset(input.keys, input.keys.mac_host, input.keys.key_mapping);
        input.buttons.held.clear();
        input.window_modifiers.clear();
        input.input_suspended = false;
    }
    // The hook is switched only when its state differs from the wanted one. Its modifier bits are
    // dropped as it stops, because it will not report the releases that clear them.
    if (auto& hook = view.keys.keyboard_hook; hook && hook->is_active() != !suspended) {
        hook->set_active(!suspended);
        if (suspended) input.held_modifiers = 0;
    }
}

void hold_back_put_away_keys(SessionView& view, const platform::FrameInput& input) {
    for (const platform::InputEvent& event : input.events) {
        const auto* key = std::get_if<platform::input::Key>(&event);
        if (!key) continue;
        // Uses the same usage as handle_frame_events would, so a key noted here is recognised when
        // its repeats arrive there. Releases are noted too, which ends the holding back.
        if (const auto usage = key_event_usage(*key)) note_key_held_back(view.input, *usage, key->pressed);
    }
}

// Empties the queue in the order the keys were taken, so a Shift taken before a letter also
// reaches the host before it.
void drain_hook_keys(SessionView& view, FrameInputOutcome& outcome) {
    while (!view.hook_keys.empty()) {
        const HookKey key = view.hook_keys.front();
        view.hook_keys.pop_front();
        if (is_modifier_usage(key.usage)) {
            // Each modifier has its own bit, counted from the first modifier usage: with that at
            // 224, left Shift (225) is 1 << 1 = 2.
            const auto bit = static_cast<std::uint8_t>(1u << (key.usage - kFirstModifierUsage));
            if (key.down) view.input.held_modifiers |= bit;
            else view.input.held_modifiers &= static_cast<std::uint8_t>(~bit);
            // Modifiers and releases skip key_pressed, so only the press of another key reaches
            // the switcher and the paste rule.
            key_through(view, key.usage, key.down, outcome);
            continue;
        }
        if (!key.down) {
            key_through(view, key.usage, false, outcome);
            continue;
        }
        key_pressed(view, key.usage, outcome);
    }
}

void sync_window_modifiers(SessionView& view, const platform::Modifiers& modifiers, FrameInputOutcome& outcome) {
    // AltGr may be reported as Ctrl together with Alt; passing that Ctrl on would turn a typed
    // character into a shortcut at the host.
    const bool alt_gr = modifiers.alt && modifiers.right_alt;
    std::vector<std::uint16_t> wanted;
    if (modifiers.ctrl && !alt_gr) wanted.push_back(kLeftCtrl);
    if (modifiers.shift) wanted.push_back(kLeftShift);
    if (alt_gr) wanted.push_back(kRightAlt);
    else if (modifiers.alt) wanted.push_back(kLeftAlt);
    if (modifiers.command) wanted.push_back(kLeftGui);
    // Modifiers no longer wanted are released before the wanted ones go down. If Ctrl and left Alt
    // were sent and the window now reports AltGr, 224 and 226 go up first, then 230 goes down.
    for (const std::uint16_t usage : view.input.window_modifiers) {
        if (std::ranges::find(wanted, usage) == wanted.end()) key_through(view, usage, false, outcome);
    }
    // Every wanted modifier is routed as down on each call, including those already held, so
    // route_key has to cope with repeats.
    for (const std::uint16_t usage : wanted) key_through(view, usage, true, outcome);
    view.input.window_modifiers = std::move(wanted);
}

void handle_frame_events(SessionView& view, const ViewGeometry& geometry, const platform::FrameInput& input,
                         FrameInputOutcome& outcome) {
    namespace in = platform::input;
    for (const platform::InputEvent& event : input.events) {
        std::visit(Overloaded{
                       [&](const in::Copy&) { clipboard_shortcut(view, input, KeyName::C, kUsageC, outcome); },
                       [&](const in::Cut&) { clipboard_shortcut(view, input, KeyName::X, kUsageX, outcome); },
                       [&](const in::Paste&) { clipboard_shortcut(view, input, KeyName::V, kUsageV, outcome); },
                       [&](const in::Key& key) {
                           // Modifier keys give no usage and leave here; their change reaches the
                           // host at the next sync.
                           const auto usage = key_event_usage(key);
                           if (!usage) return;
                           // The modifiers as this key came, so that keys typed faster than
                           // frames keep their own Shift.
                           sync_window_modifiers(view, key.modifiers, outcome);
                           if (key.pressed) key_pressed(view, *usage, outcome);
                           else key_through(view, *usage, false, outcome);
                       },
                       [&](const in::PointerMoved& moved) { pointer_moved(view, geometry, moved, outcome); },
                       [&](const in::MouseMoved& moved) {
                           // Set even when mouse_moved sends nothing, as it tells
                           // recentre_captured_pointer that the mouse itself moved.
                           outcome.raw_motion = true;
                           mouse_moved(view, moved);
                       },
                       [&](const in::Button& button) {
                           // Synced first so that a Ctrl or Shift click reaches the host with its
                           // modifier already down.
                           sync_window_modifiers(view, button.modifiers, outcome);
                           pointer_button(view, geometry, button, outcome);
                       },
                       [&](const in::Wheel& wheel) { wheel_turned(view, geometry, input, wheel, outcome); },
                   },
                   event);
    }
    // Catches modifiers that changed without another key or button, such as Shift pressed alone,
    // and those let go after the last event.
    sync_window_modifiers(view, input.modifiers, outcome);
}

void apply_wheel_zoom(SessionView& view, const ViewGeometry& geometry, const platform::FrameInput& input,
                      const FrameInputOutcome& outcome) {
    if (!outcome.zoom_asked || !input.pointer) return;
    const Point fraction = picture_fraction(geometry.picture, (*input.pointer)[0], (*input.pointer)[1]);
    // Takes the host's point under the pointer from the view as it is before the zoom, so that the
    // zoom can be centred on it. A free pointer then moves the view just as pointer_moved would.
    view_zoom_by(view.view, outcome.zoom_steps, host_point(view.view, fraction), fraction);
    if (!view.input.mouse_captured && zoomed(view.view)) follow_pointer(view.view, fraction);
}

void set_pen_area(SessionView& view, const ViewGeometry& geometry) {
    const PointRect& picture = geometry.picture;
    if (!session_live(view) || !host_offers(view, "pen") || view.input.input_suspended) {
        // No area means that the pen draws nowhere for the host. It is passed on in each such
        // frame, so an earlier area does not linger.
        update_pen(view, std::nullopt, geometry.pixels_per_point, picture);
        return;
    }
    // The overlap of the two rectangles: a picture starting at -100 in an input rectangle starting
    // at 0 is cut to start at 0.
    const PointRect clipped{std::max(picture.left, geometry.input.left), std::max(picture.top, geometry.input.top),
                            std::min(picture.right, geometry.input.right), std::min(picture.bottom, geometry.input.bottom)};
    update_pen(view, clipped, geometry.pixels_per_point, picture);
}

void games_rule(SessionView& view, const FrameInputOutcome& outcome) {
    InputState& input = view.input;
    if (!input.host_pointer_hidden || !view.choices.capture_for_games || input.mouse_captured) return;
    const std::uint64_t now = input_clock_ms(input);
    // The wait starts at the first move over the picture and lasts across frames; later moves do
    // not restart it.
    if (!input.games_timer_ms && outcome.moved_over_picture) input.games_timer_ms = now;
    // The smaller of the two times is subtracted so that a clock behind the timer gives 0 instead
    // of wrapping round to a huge wait. A timer set at 1000 has waited 250 ms at 1250, which is
    // enough.
    const bool waited = input.games_timer_ms && now - std::min(now, *input.games_timer_ms) >= kGamesRuleMs;
    if (!outcome.pressed_over_picture && !waited) return;
    // Clearing the timer and the hidden mark makes the rule fire once; the mark has to be set
    // again before it can capture anew.
    input.games_timer_ms.reset();
    input.captured_for_game = true;
    input.host_pointer_hidden = false;
    log::info(kWindowLog, "mouse: the host's pointer stayed hidden: a game has it");
    // Only asks for the capture; this function has no window to grab the pointer with.
    input.pending_capture = true;
}

void recentre_captured_pointer(SessionView& view, platform::WindowHost& window, const ViewGeometry& geometry,
                               const platform::FrameInput& input, const FrameInputOutcome& outcome) {
    const PointRect& area = geometry.area;
    // Kept up to date in every frame, captured or not.
    view.picture_centre = {(area.left + area.right) / 2.0f, (area.top + area.bottom) / 2.0f};
    if (!view.input.mouse_captured || !outcome.raw_motion) return;
    // The pointer is moved only once it has left the area or its position is unknown; the grab is
    // renewed before the warp.
    if (input.pointer && area.contains((*input.pointer)[0], (*input.pointer)[1])) return;
    window.set_cursor_grab(true);
    window.warp_cursor(view.picture_centre[0], view.picture_centre[1]);
}

void show_host_pointer(SessionView& view, platform::WindowHost& window, ImDrawList& painter,
                       const ViewGeometry& geometry, const platform::FrameInput& input, bool overlay_up) {
    const InputState& state = view.input;
    if (overlay_up) {
        if (!state.mouse_captured) window.set_cursor_visible(true);
        return;
    }
    const PointRect& picture = geometry.picture;
    if (state.mouse_captured) {
        window.set_cursor_visible(false);
        if (!view.host_pointer || !view.host_pointer->visible || view.host_draws_pointer) return;
        const double s = 1.0 / view.view.zoom;
        // The inverse of host_point, after scaling the host's 0 to 65535 to 0 to 1. At zoom 2 with
        // view.x at 0.25, a pointer at half the display is (0.5 - 0.25) / 0.5 = 0.5 of the
        // picture. Results outside 0 to 1 lie beyond the zoomed view and are not painted.
        const double fx = (view.host_pointer->x / 65535.0 - view.view.x) / s;
        const double fy = (view.host_pointer->y / 65535.0 - view.view.y) / s;
        if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return;
        draw_host_pointer(view, painter, picture.left + static_cast<float>(fx) * picture.width(),
                          picture.top + static_cast<float>(fy) * picture.height(), picture.left, picture.right);
        return;
    }
    const bool over = input.pointer && picture.contains((*input.pointer)[0], (*input.pointer)[1]) &&
                      (*input.pointer)[1] > geometry.panel_bottom;
    // A free mouse loses the window's own pointer only over the picture below the panel, so it
    // stays visible on the panel and the surroundings.
    window.set_cursor_visible(!over);
    if (!over || view.host_draws_pointer) return;
    if (state.last_pen && state.last_pen->in_range) return;
    // Painted at the window's own pointer position, not the one the host reported, so it does not
    // trail behind the hand.
    draw_host_pointer(view, painter, (*input.pointer)[0], (*input.pointer)[1], picture.left, picture.right);
}

}  // namespace corvane::client

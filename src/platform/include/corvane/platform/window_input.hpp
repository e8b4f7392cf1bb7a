#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

// The window's input of one frame, in the order it happened: keys by their place on the
// keyboard, the clipboard shortcuts, the pointer in points and its raw motion, buttons and the
// wheel. The GUI toolkit sees the same input; this record is for code that must see every event
// of a frame and its order (the session hands each one to the host).
namespace corvane::platform {

// Keys named after what they carry on a US keyboard; the window system reports the key at that
// place whatever the layout prints on it. Keys a US keyboard has no place for (Plus, Pipe, the
// shifted symbols, Copy, Cut, Paste) come from keyboards with such keys of their own.
enum class KeyName : std::uint8_t {
    // clang-format off
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Enter, Escape, Backspace, Tab, Space,
    Minus, Plus, Equals, OpenBracket, CloseBracket, Backslash, Pipe,
    Semicolon, Colon, Quote, Backtick, Comma, Period, Slash, Questionmark,
    Exclamationmark, OpenCurlyBracket, CloseCurlyBracket,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
    Insert, Home, PageUp, Delete, End, PageDown,
    ArrowRight, ArrowLeft, ArrowDown, ArrowUp,
    Copy, Cut, Paste,
    // A key none of the names above stands for (the key left of Z, the Japanese keys, the
    // keypad, F21 and beyond); its place on the keyboard says which it is.
    Other,
    // clang-format on
};

// A key's place on a PC keyboard, whatever the layout prints on it: its set-1 scan code without
// the E0 prefix, and that prefix as `extended`.
struct KeyPlace {
    std::uint16_t scan_code = 0;
    bool extended = false;
    friend bool operator==(const KeyPlace&, const KeyPlace&) = default;
};

// The modifier keys held. `alt` is either Alt key; `right_alt` the right one alone (AltGr on
// layouts that have it); `command` the Mac's Command key, never held elsewhere.
struct Modifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool right_alt = false;
    bool command = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Back, Forward };

// What one wheel step measures: points (a touchpad's smooth scrolling), lines (a wheel's notch is
// one) or pages.
enum class WheelUnit : std::uint8_t { Point, Line, Page };

namespace input {
// The clipboard shortcuts of this system (Control and C, X or V); the key's own event follows.
struct Copy {
    friend bool operator==(const Copy&, const Copy&) = default;
};
struct Cut {
    friend bool operator==(const Cut&, const Cut&) = default;
};
struct Paste {
    friend bool operator==(const Paste&, const Paste&) = default;
};
// A key went down (again, when `repeat`: the system's auto-repeat) or up. Modifier keys have no
// events of their own: they show in `modifiers`, the state as the key came. `place` is the key's
// place where the window system says it (none for a key no PC scan code names).
struct Key {
    KeyName key = KeyName::A;
    bool pressed = false;
    bool repeat = false;
    Modifiers modifiers{};
    std::optional<KeyPlace> place{};
    friend bool operator==(const Key&, const Key&) = default;
};
// The pointer's new place in the window, in points.
struct PointerMoved {
    float x = 0;
    float y = 0;
    friend bool operator==(const PointerMoved&, const PointerMoved&) = default;
};
// How far the mouse moved, in the window system's pixels, whether or not the pointer could follow
// (it cannot while the pointer is grabbed); raw, without the system's acceleration, where the
// window system offers that.
struct MouseMoved {
    float dx = 0;
    float dy = 0;
    friend bool operator==(const MouseMoved&, const MouseMoved&) = default;
};
struct Button {
    float x = 0;  // points
    float y = 0;
    PointerButton button = PointerButton::Primary;
    bool pressed = false;
    Modifiers modifiers{};
    friend bool operator==(const Button&, const Button&) = default;
};
// Positive `dy` turns away from the user (the content moves down); positive `dx` to the left.
struct Wheel {
    WheelUnit unit = WheelUnit::Line;
    float dx = 0;
    float dy = 0;
    Modifiers modifiers{};
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
}  // namespace input

using InputEvent = std::variant<input::Copy, input::Cut, input::Paste, input::Key, input::PointerMoved,
                                input::MouseMoved, input::Button, input::Wheel>;

struct FrameInput {
    std::vector<InputEvent> events{};
    // The modifier keys held as the frame starts, after its events.
    Modifiers modifiers{};
    // The pointer's place in the window (points) while it is over the window or grabbed; none
    // while it is elsewhere.
    std::optional<std::array<float, 2>> pointer{};
};

// The most events one frame carries; beyond it the oldest motion is merged away first, so a
// window that could not draw for a while still sees every key and button.
inline constexpr std::size_t kMostFrameEvents = 1024;

// Appends an event within kMostFrameEvents: motion is merged into the motion event before it when
// nothing else came between; when the list is full an older motion event gives way, and when
// there is none the event is dropped.
void push_frame_event(std::vector<InputEvent>& events, InputEvent event);

}  // namespace corvane::platform

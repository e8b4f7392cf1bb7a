#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "corvane/platform/pixel_rect.hpp"

// The system's input call and the pointer facts the input injection reads. The records are
// shaped after Windows' SendInput records: keys as PC set-1 scan codes or Unicode units, mouse
// moves, buttons and wheel turns as flag words; Linux turns them into XTest requests on the X
// server that stands for the desktop.
namespace corvane::platform {

// One keyboard record (KEYBDINPUT).
struct KeyboardInput {
    static constexpr std::uint32_t kExtendedKey = 0x1;  // KEYEVENTF_EXTENDEDKEY: the E0 prefix
    static constexpr std::uint32_t kKeyUp = 0x2;        // KEYEVENTF_KEYUP
    static constexpr std::uint32_t kUnicode = 0x4;      // KEYEVENTF_UNICODE: scan_code is a UTF-16 unit
    static constexpr std::uint32_t kScanCode = 0x8;     // KEYEVENTF_SCANCODE

    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint32_t flags = 0;

    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One mouse record (MOUSEINPUT). A record may move, press or release buttons and turn the
// wheel at once; the system applies them in that order.
struct MouseInput {
    static constexpr std::uint32_t kMove = 0x1;           // MOUSEEVENTF_MOVE
    static constexpr std::uint32_t kLeftDown = 0x2;       // MOUSEEVENTF_LEFTDOWN
    static constexpr std::uint32_t kLeftUp = 0x4;         // MOUSEEVENTF_LEFTUP
    static constexpr std::uint32_t kRightDown = 0x8;      // MOUSEEVENTF_RIGHTDOWN
    static constexpr std::uint32_t kRightUp = 0x10;       // MOUSEEVENTF_RIGHTUP
    static constexpr std::uint32_t kMiddleDown = 0x20;    // MOUSEEVENTF_MIDDLEDOWN
    static constexpr std::uint32_t kMiddleUp = 0x40;      // MOUSEEVENTF_MIDDLEUP
    static constexpr std::uint32_t kXDown = 0x80;         // MOUSEEVENTF_XDOWN, mouse_data names the button
    static constexpr std::uint32_t kXUp = 0x100;          // MOUSEEVENTF_XUP
    static constexpr std::uint32_t kWheel = 0x800;        // MOUSEEVENTF_WHEEL, mouse_data in 1/120 notches
    static constexpr std::uint32_t kHorizontalWheel = 0x1000;  // MOUSEEVENTF_HWHEEL
    static constexpr std::uint32_t kVirtualDesk = 0x4000;  // MOUSEEVENTF_VIRTUALDESK
    static constexpr std::uint32_t kAbsolute = 0x8000;     // MOUSEEVENTF_ABSOLUTE: dx, dy of 0..65535
    static constexpr std::int32_t kXButton1 = 1;  // XBUTTON1, the back button
    static constexpr std::int32_t kXButton2 = 2;  // XBUTTON2, the forward button
    static constexpr std::int32_t kWheelDelta = 120;  // WHEEL_DELTA: one notch

    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;
    std::uint32_t flags = 0;

    friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

using InputRecord = std::variant<MouseInput, KeyboardInput>;

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// The box around every display, in desktop pixels: where absolute moves with the virtual-desk
// flag land (Windows' SM_XVIRTUALSCREEN and its three companions).
struct VirtualScreen {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VirtualScreen&, const VirtualScreen&) = default;
};

// What the system did with a list of records: how many it took, and its error code when it took
// fewer than it was given.
struct InputSendOutcome {
    std::size_t taken = 0;
    std::uint32_t error = 0;
};

class InputInjection {
public:
    virtual ~InputInjection() = default;

    // Hands the records to the system in order, as one uninterrupted batch.
    virtual InputSendOutcome send_inputs(std::span<const InputRecord> records) = 0;
    // The pointer's position in desktop pixels, or none when it cannot be read.
    virtual std::optional<ScreenPoint> cursor_position() = 0;
    virtual VirtualScreen virtual_screen() = 0;
    // The rectangle a program confines the pointer to, or none when the system keeps none or
    // cannot tell (X11 has no such clip: a program holds the pointer only by grabbing it).
    virtual std::optional<ScreenRect> cursor_clip() = 0;
    // Whether the pointer is showing; none when the system cannot tell.
    virtual std::optional<bool> cursor_showing() = 0;
    // Lets go of a program's clip; failures are the system's to ignore.
    virtual void release_cursor_clip() = 0;
};

// The system's input for the desktop this process shows (Linux: the X server in DISPLAY, through
// XTest). Never none: without a reachable system every call fails as the system would fail it
// (no record taken, no position), so callers report it where they report refusals.
std::unique_ptr<InputInjection> open_input_injection();

}  // namespace corvane::platform

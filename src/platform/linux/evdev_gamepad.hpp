#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "corvane/platform/game_controllers.hpp"

// One evdev gamepad's events turned into XInput's gamepad record, without the device: the
// Linux controllers feed it what they read, and tests feed it recorded events.
namespace corvane::platform {

struct EvdevAxisRange {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
};

// The absolute axes a device has, by evdev code (ABS_X ...), with their ranges.
using EvdevAxes = std::array<std::optional<EvdevAxisRange>, 0x40>;

class EvdevGamepad {
public:
    explicit EvdevGamepad(const EvdevAxes& axes);

    // One input event (type, code, value). Changes count from the SYN_REPORT that ends their
    // frame; after a SYN_DROPPED everything up to the next SYN_REPORT is ignored and
    // needs_resync() holds until the device's whole state is handed in again.
    void apply(std::uint16_t type, std::uint16_t code, std::int32_t value);
    bool needs_resync() const { return resync_; }

    // The device's whole state as read at once (its keys held, its axes' values), replacing what
    // the events built.
    void set_key(std::uint16_t code, bool pressed);
    void set_axis(std::uint16_t code, std::int32_t value);
    void finish_resync();

    GamepadState state() const { return current_; }

private:
    void stage_key(std::uint16_t code, bool pressed);
    void stage_axis(std::uint16_t code, std::int32_t value);

    EvdevAxes axes_;
    GamepadState current_{};
    GamepadState pending_{};
    std::int32_t hat_x_ = 0;
    std::int32_t hat_y_ = 0;
    std::uint16_t hat_buttons_ = 0;
    std::uint16_t dpad_buttons_ = 0;  // from the D-pad's own buttons
    bool dropping_ = false;
    bool resync_ = false;
};

// An axis value on [minimum, maximum] as a stick's -32768..32767 and a trigger's 0..255.
std::int16_t stick_value(std::int32_t value, EvdevAxisRange range);
std::uint8_t trigger_value(std::int32_t value, EvdevAxisRange range);

}  // namespace corvane::platform

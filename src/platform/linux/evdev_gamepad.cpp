/*
 * Builds a gamepad record from evdev events in two stages. Key and axis changes, whether they come
 * through apply or from a full read through set_key and set_axis, are staged in pending_; they
 * reach current_, the record handed out, at a SYN_REPORT or in finish_resync, so the changes of
 * one frame show together. The axis ranges given to the constructor decide which axes count and
 * how their values are scaled.
 */
#include "linux/evdev_gamepad.hpp"

#include <algorithm>
#include <cmath>

#include <linux/input-event-codes.h>

namespace corvane::platform {
namespace {

using Pad = GamepadState;

// The face buttons by their driver names, as the Xbox drivers (xpad, hid-microsoft) report them:
// BTN_X is the pad's X and BTN_Y its Y, whatever the positional aliases BTN_NORTH and BTN_WEST
// suggest.
std::uint16_t button_bit(std::uint16_t code) {
    switch (code) {
        case BTN_A: return Pad::kA;
        case BTN_B: return Pad::kB;
        case BTN_X: return Pad::kX;
        case BTN_Y: return Pad::kY;
        case BTN_TL: return Pad::kLeftShoulder;
        case BTN_TR: return Pad::kRightShoulder;
        case BTN_SELECT: return Pad::kBack;
        case BTN_START: return Pad::kStart;
        case BTN_THUMBL: return Pad::kLeftThumb;
        case BTN_THUMBR: return Pad::kRightThumb;
        default: return 0;
    }
}

std::uint16_t dpad_bit(std::uint16_t code) {
    switch (code) {
        case BTN_DPAD_UP: return Pad::kDpadUp;
        case BTN_DPAD_DOWN: return Pad::kDpadDown;
        case BTN_DPAD_LEFT: return Pad::kDpadLeft;
        case BTN_DPAD_RIGHT: return Pad::kDpadRight;
        default: return 0;
    }
}

// Only the sign of each hat axis counts, and negative y is up. A diagonal sets two bits, but
// opposite directions cannot be set together.
std::uint16_t hat_bits(std::int32_t x, std::int32_t y) {
    std::uint16_t bits = 0;
    if (x < 0) bits |= Pad::kDpadLeft;
    if (x > 0) bits |= Pad::kDpadRight;
    if (y < 0) bits |= Pad::kDpadUp;
    if (y > 0) bits |= Pad::kDpadDown;
    return bits;
}

constexpr std::uint16_t kDpadBits = Pad::kDpadUp | Pad::kDpadDown | Pad::kDpadLeft | Pad::kDpadRight;

// Works in 32 bits because -32768 negated is 32768, one more than the result type holds; the clamp
// makes it 32767.
std::int16_t flipped(std::int16_t value) {
    // Evdev's Y grows downwards, XInput's upwards; the centre stays the centre.
    return static_cast<std::int16_t>(std::clamp(-static_cast<std::int32_t>(value), -32768, 32767));
}

}  // namespace

std::int16_t stick_value(std::int32_t value, EvdevAxisRange range) {
    // An empty or reversed range would divide by zero or turn the scale round, so it reads as the
    // centre.
    if (range.maximum <= range.minimum) return 0;
    const double span = static_cast<double>(range.maximum) - range.minimum;
    const double clamped = std::clamp<double>(value, range.minimum, range.maximum);
    // On 0..255 the value 0 gives -32768, 255 gives 32767 and 128 gives 128 * 257 - 32768 = 128.
    // On -32768..32767 values come out unchanged.
    const double scaled = std::round((clamped - range.minimum) * 65535.0 / span) - 32768.0;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

std::uint8_t trigger_value(std::int32_t value, EvdevAxisRange range) {
    if (range.maximum <= range.minimum) return 0;
    const double span = static_cast<double>(range.maximum) - range.minimum;
    const double clamped = std::clamp<double>(value, range.minimum, range.maximum);
    // On 0..1023 the value 512 gives 127.6, rounded to 128.
    return static_cast<std::uint8_t>(std::round((clamped - range.minimum) * 255.0 / span));
}

EvdevGamepad::EvdevGamepad(const EvdevAxes& axes) : axes_(axes) {
    // A centred stick reads as the centre before the device says anything.
    for (const std::uint16_t code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
        // For -32768..32767 this stages -32768 + 65536 / 2 = 0.
        if (const auto range = axes_[code]) stage_axis(code, range->minimum + (range->maximum - range->minimum + 1) / 2);
    }
    current_ = pending_;
}

void EvdevGamepad::apply(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    if (type == EV_SYN) {
        if (code == SYN_DROPPED) {
            dropping_ = true;
            resync_ = true;
        } else if (code == SYN_REPORT) {
            // The report that ends a dropped stretch publishes nothing, since pending_ may hold
            // just part of a frame. Staging starts again after it, while resync_ stays set until
            // finish_resync.
            if (!dropping_) current_ = pending_;
            dropping_ = false;
        }
        return;
    }
    if (dropping_) return;
    // Evdev sends 0 for release, 1 for press and 2 for autorepeat, so a repeat still counts as
    // held.
    if (type == EV_KEY) stage_key(code, value != 0);
    if (type == EV_ABS) stage_axis(code, value);
}

void EvdevGamepad::set_key(std::uint16_t code, bool pressed) { stage_key(code, pressed); }

void EvdevGamepad::set_axis(std::uint16_t code, std::int32_t value) { stage_axis(code, value); }

// Publishes without waiting for a SYN_REPORT, so it must come after the set_key and set_axis calls
// of the full read.
void EvdevGamepad::finish_resync() {
    current_ = pending_;
    dropping_ = false;
    resync_ = false;
}

void EvdevGamepad::stage_key(std::uint16_t code, bool pressed) {
    if (const std::uint16_t bit = button_bit(code)) {
        pending_.buttons = static_cast<std::uint16_t>(pressed ? pending_.buttons | bit : pending_.buttons & ~bit);
        return;
    }
    if (const std::uint16_t bit = dpad_bit(code)) {
        // Kept apart from the hat's directions, so that releasing a D-pad button does not clear a
        // direction the hat still holds.
        dpad_buttons_ = static_cast<std::uint16_t>(pressed ? dpad_buttons_ | bit : dpad_buttons_ & ~bit);
    } else if (code == BTN_TL2 && !axes_[ABS_Z] && !axes_[ABS_HAT2Y]) {
        // A trigger without an axis is all or nothing.
        pending_.left_trigger = pressed ? 255 : 0;
        return;
    } else if (code == BTN_TR2 && !axes_[ABS_RZ] && !axes_[ABS_HAT2X]) {
        pending_.right_trigger = pressed ? 255 : 0;
        return;
    } else {
        return;
    }
    // Rebuilds the four direction bits from both sources and leaves the other buttons alone: with
    // D-pad up held and the hat back at 0, up stays set.
    pending_.buttons = static_cast<std::uint16_t>((pending_.buttons & ~kDpadBits) | dpad_buttons_ | hat_buttons_);
}

void EvdevGamepad::stage_axis(std::uint16_t code, std::int32_t value) {
    // The bounds check must come before the lookup. An axis the device did not declare has no
    // range to scale by and is ignored.
    if (code >= axes_.size() || !axes_[code]) return;
    const EvdevAxisRange range = *axes_[code];
    switch (code) {
        case ABS_X: pending_.left_x = stick_value(value, range); return;
        case ABS_Y: pending_.left_y = flipped(stick_value(value, range)); return;
        case ABS_RX: pending_.right_x = stick_value(value, range); return;
        case ABS_RY: pending_.right_y = flipped(stick_value(value, range)); return;
        // Xbox and PlayStation drivers give the triggers Z and RZ; the gamepad document of the
        // kernel names HAT2Y and HAT2X.
        case ABS_Z:
        case ABS_HAT2Y: pending_.left_trigger = trigger_value(value, range); return;
        case ABS_RZ:
        case ABS_HAT2X: pending_.right_trigger = trigger_value(value, range); return;
        // A hat axis reports one direction pair at a time, so its last value is kept and combined
        // with the other axis below.
        case ABS_HAT0X: hat_x_ = value; break;
        case ABS_HAT0Y: hat_y_ = value; break;
        default: return;
    }
    hat_buttons_ = hat_bits(hat_x_, hat_y_);
    pending_.buttons = static_cast<std::uint16_t>((pending_.buttons & ~kDpadBits) | dpad_buttons_ | hat_buttons_);
}

}  // namespace corvane::platform

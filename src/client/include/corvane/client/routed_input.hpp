/*
 * Gives the window's pointer inputs one value type, a variant holding one of six plain structs, so
 * the alternative held tells a consumer how to read the numbers.
 */
#pragma once

#include <cstdint>
#include <variant>

#include "corvane/protocol/input_bodies.hpp"

namespace corvane::client {

// One pointer input of the window for the host.
struct PositionInput {
    // A fraction holds at any resolution: 0.25 is 480 pixels across a display 1920 wide.
    double x = 0.0;  // fractions of the host's display: 0 left or top, 1 right or bottom
    double y = 0.0;
    friend bool operator==(const PositionInput&, const PositionInput&) = default;
};
struct MotionInput {
    float dx = 0.0f;
    float dy = 0.0f;
    friend bool operator==(const MotionInput&, const MotionInput&) = default;
};
struct RawMotionInput {
    // Whole numbers from -32768 to 32767, so a larger movement must be clamped or split before it
    // is stored.
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    friend bool operator==(const RawMotionInput&, const RawMotionInput&) = default;
};
struct ButtonInput {
    protocol::MouseButton button = protocol::MouseButton::Left;
    // False means released, so a default value never presses a button.
    bool down = false;
    std::int64_t click_count = 0;
    friend bool operator==(const ButtonInput&, const ButtonInput&) = default;
};
struct ScrollInput {
    float dx = 0.0f;
    float dy = 0.0f;
    friend bool operator==(const ScrollInput&, const ScrollInput&) = default;
};
struct WheelInput {
    // Integers, where ScrollInput can carry fractions of a unit.
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    friend bool operator==(const WheelInput&, const WheelInput&) = default;
};

using RoutedInput = std::variant<PositionInput, MotionInput, RawMotionInput, ButtonInput, ScrollInput, WheelInput>;

}  // namespace corvane::client

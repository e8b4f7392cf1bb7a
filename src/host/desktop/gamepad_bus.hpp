#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/protocol/datagram.hpp"

// Where a session's controllers go: virtual Xbox 360 pads made by the gamepad bus driver, or,
// under `--input dry-run`, log lines. Slot indexes are 0 to 3; callers check them first.
namespace corvane::host {

using protocol::GamepadReport;

inline constexpr std::size_t kGamepadSlots = 4;

class GamepadBus {
public:
    virtual ~GamepadBus() = default;

    // Makes the slot's virtual pad; an error text when it cannot be made.
    virtual std::expected<void, std::string> plug(std::size_t index) = 0;
    virtual void unplug(std::size_t index) = 0;
    virtual void report(std::size_t index, const GamepadReport& report) = 0;
};

struct GamepadButton {
    std::string_view name;
    std::uint16_t bit;
};

// In the order logs name them.
inline constexpr std::array<GamepadButton, 15> kGamepadButtons{{
    {"A", 0x1000},
    {"B", 0x2000},
    {"X", 0x4000},
    {"Y", 0x8000},
    {"LB", 0x0100},
    {"RB", 0x0200},
    {"Back", 0x0020},
    {"Start", 0x0010},
    {"Guide", 0x0400},
    {"LS", 0x0040},
    {"RS", 0x0080},
    {"Up", 0x0001},
    {"Down", 0x0002},
    {"Left", 0x0004},
    {"Right", 0x0008},
}};

// The names of the buttons the report holds down, in the table's order.
std::vector<std::string_view> pressed_button_names(std::span<const GamepadButton> table, const GamepadReport& report);

}  // namespace corvane::host

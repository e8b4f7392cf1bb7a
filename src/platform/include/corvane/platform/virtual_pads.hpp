#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/base/error.hpp"

// Game controllers the system itself makes for a client's controllers, where it has a way to
// (Linux: uinput, where /dev/uinput can be opened), as Xbox 360 style pads: the same buttons,
// two triggers and two sticks that the gamepad bus's pads have.
namespace corvane::platform {

// An Xbox 360 controller's state, as the gamepad bus's reports carry it: buttons as XUSB bits,
// triggers 0 to 255, sticks -32768 to 32767 with up positive.
struct PadState {
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t left_x = 0;
    std::int16_t left_y = 0;
    std::int16_t right_x = 0;
    std::int16_t right_y = 0;
};

// One pad, there as long as the object lives.
class VirtualPad {
public:
    virtual ~VirtualPad() = default;
    virtual Status report(const PadState& state) = 0;
};

class VirtualPads {
public:
    virtual ~VirtualPads() = default;
    // A new pad for the slot (0 to 3), or why none could be made.
    virtual Result<std::unique_ptr<VirtualPad>> make_pad(std::size_t slot) = 0;
};

// This system's pads, or why it has none.
Result<std::unique_ptr<VirtualPads>> open_virtual_pads();

}  // namespace corvane::platform

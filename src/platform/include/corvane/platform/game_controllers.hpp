#pragma once

#include <cstdint>
#include <memory>
#include <optional>

// The game controllers of this computer as XInput shows them: up to four slots, each either
// empty or holding a controller whose state can be read as an Xbox 360 pad's.
//
// Windows: XInputGetState. Linux: the evdev gamepads under /dev/input (devices with the gamepad
// buttons and absolute axes) that this process may open, each put in the lowest free slot when
// it is first seen and leaving it when it goes; their buttons and axes are mapped onto the pad's.
namespace corvane::platform {

inline constexpr unsigned kControllerSlots = 4;

// XInput's gamepad record.
struct GamepadState {
    // Button bits, XInput's values.
    static constexpr std::uint16_t kDpadUp = 0x0001;
    static constexpr std::uint16_t kDpadDown = 0x0002;
    static constexpr std::uint16_t kDpadLeft = 0x0004;
    static constexpr std::uint16_t kDpadRight = 0x0008;
    static constexpr std::uint16_t kStart = 0x0010;
    static constexpr std::uint16_t kBack = 0x0020;
    static constexpr std::uint16_t kLeftThumb = 0x0040;
    static constexpr std::uint16_t kRightThumb = 0x0080;
    static constexpr std::uint16_t kLeftShoulder = 0x0100;
    static constexpr std::uint16_t kRightShoulder = 0x0200;
    static constexpr std::uint16_t kA = 0x1000;
    static constexpr std::uint16_t kB = 0x2000;
    static constexpr std::uint16_t kX = 0x4000;
    static constexpr std::uint16_t kY = 0x8000;

    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;   // 0 released .. 255 pulled
    std::uint8_t right_trigger = 0;
    std::int16_t left_x = 0;         // -32768 left .. 32767 right
    std::int16_t left_y = 0;         // -32768 down .. 32767 up
    std::int16_t right_x = 0;
    std::int16_t right_y = 0;

    friend bool operator==(const GamepadState&, const GamepadState&) = default;
};

// Used by one thread, which polls it.
class GameControllers {
public:
    virtual ~GameControllers() = default;
    // The state of the controller in a slot (0 to 3) now; none when the slot holds none, or its
    // controller stopped answering. Asking an empty slot looks for newly plugged controllers.
    virtual std::optional<GamepadState> read_state(unsigned slot) = 0;
};

std::unique_ptr<GameControllers> open_game_controllers();

}  // namespace corvane::platform

#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "corvane/base/timer.hpp"
#include "corvane/platform/gamepad_bus_device.hpp"
#include "corvane/platform/virtual_pads.hpp"
#include "corvane/protocol/window_bodies.hpp"
#include "desktop/gamepad_bus.hpp"
#include "desktop/input_mode.hpp"

// A session's controller slots: a client forwards up to four controllers, which appear on the
// host as virtual pads. The slots take `gamepad` messages (plugged in or out) and controller
// datagrams (states, in sequence order), let go of everything on a pad that falls silent, and
// unplug every pad when the session ends. The session keeps them behind its pad lock.
namespace corvane::host {

struct GamepadSlot {
    bool plugged = false;  // the client said this controller is connected
    // Time since the slots were made, of the plug-in or of the last state taken.
    Clock::duration last_heard{};
    bool seq_seen = false;  // a state was taken since the plug-in or the last silence
    std::uint16_t last_seq = 0;
    GamepadReport report{};
};

struct GamepadSlots {
    GamepadSlots(std::unique_ptr<GamepadBus> bus, std::function<Clock::time_point()> clock = Clock::now);

    // The time since the slots were made, as every time in a slot is kept.
    Clock::duration elapsed() const;

    std::function<Clock::time_point()> clock;
    Clock::time_point created;
    std::array<GamepadSlot, kGamepadSlots> slots{};
    std::unique_ptr<GamepadBus> bus;
    // The bus could not make the slot's pad: its states are still followed, but none is sent.
    std::array<bool, kGamepadSlots> no_pad{};
};

// What the slots ask their caller to carry out on the bus.
struct GamepadAction {
    struct Unplug {
        std::size_t index = 0;
        friend bool operator==(const Unplug&, const Unplug&) = default;
    };
    struct Report {
        std::size_t index = 0;
        GamepadReport report{};
        friend bool operator==(const Report&, const Report&) = default;
    };
    std::variant<Unplug, Report> action;
    friend bool operator==(const GamepadAction&, const GamepadAction&) = default;
};

// Where a system without the driver makes pads itself; an error when it cannot.
using VirtualPadsOpener = std::function<Result<std::unique_ptr<platform::VirtualPads>>()>;

// Slots over the driver's bus for "inject" (without the driver, over the pads `open_pads` gives),
// over the logging bus for "dry-run", none for "move-only" or when the driver is missing or does
// not answer and no pads can be made (logged).
std::optional<GamepadSlots> open_gamepad_bus(InputMode mode, platform::GamepadBusDevices& devices,
                                             std::function<Clock::time_point()> clock = Clock::now,
                                             const VirtualPadsOpener& open_pads = {});
// The machine's: its driver, else its own virtual pads.
std::optional<GamepadSlots> open_gamepad_bus(InputMode mode);

// A `gamepad` message: plugs the slot's pad in or out.
void apply_gamepad_change(GamepadSlots& slots, const protocol::GamepadChange& change);

// A controller datagram's state; true when the pad's state changed (input activity).
bool store_gamepad_state(GamepadSlots& slots, std::uint8_t index, std::uint16_t sequence,
                         const GamepadReport& report);

// Every 250 ms: a pad silent for a second gets the neutral state.
void check_gamepad_silence(GamepadSlots& slots);

// At the session's end, and before a new hello replaces the slots.
void unplug_gamepads(GamepadSlots& slots);

// Every plugged slot, now unplugged, as an unplug action.
std::vector<GamepadAction> take_plugged_pads(GamepadSlots& slots);
// Plugged slots silent for a whole second forget their sequence; those not at rest are made
// neutral and listed as a report of the neutral state.
std::vector<GamepadAction> release_silent_pads(GamepadSlots& slots, Clock::duration now);

}  // namespace corvane::host

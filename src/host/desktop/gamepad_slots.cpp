/*
 * Follows what the client's controllers do and passes changes to the bus opened for the input
 * mode. A plug message fills a slot; an accepted datagram refreshes the slot's time and goes to
 * the bus if the state differs; the silence check resets slots whose time is too old. Finding
 * silent or plugged slots is kept apart from the bus: those functions change the slots and return
 * actions, which their callers carry out. Nothing here takes a lock, so calls on the same slots
 * must be kept from overlapping.
 */
#include "desktop/gamepad_slots.hpp"

#include "corvane/base/log.hpp"
#include "desktop/gamepad_driver_bus.hpp"
#include "desktop/gamepad_dry_run_bus.hpp"
#include "desktop/gamepad_system_pads.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// A controller whose datagrams stop (the client lost it, the network dropped) must not keep a
// button held or a stick pushed on the host.
constexpr auto kSilence = std::chrono::seconds(1);

}  // namespace

// The start time is read through the clock member, as the parameter has been moved from by then;
// the clock must therefore stay declared before it.
GamepadSlots::GamepadSlots(std::unique_ptr<GamepadBus> bus_, std::function<Clock::time_point()> clock_)
    : clock(std::move(clock_)), created(clock()), bus(std::move(bus_)) {}

// A clock that steps back behind the start gives zero, not a negative time.
Clock::duration GamepadSlots::elapsed() const { return std::max(clock() - created, Clock::duration::zero()); }

std::optional<GamepadSlots> open_gamepad_bus(InputMode mode, platform::GamepadBusDevices& devices,
                                             std::function<Clock::time_point()> clock,
                                             const VirtualPadsOpener& open_pads) {
    switch (mode) {
        case InputMode::MoveOnly: return std::nullopt;
        // The clock is copied, since the bus and the slots each keep one.
        case InputMode::DryRun: return GamepadSlots(std::make_unique<DryRunGamepadBus>(clock), clock);
        case InputMode::Inject: break;
    }
    auto connection = connect_gamepad_driver(devices);
    if (!connection) {
        // Only a missing device leads to the system's own pads; a driver that is there but fails
        // gives no slots at all.
        if (connection.error().no_device) {
            // Without the driver, pads the system makes itself, where it can.
            using Pads = Result<std::unique_ptr<platform::VirtualPads>>;
            // An empty opener counts as a failure to make pads.
            auto pads = open_pads ? open_pads() : Pads(fail("no virtual pads"));
            if (pads) {
                log::info(kGamepadLog, "gamepad: a client's controllers become virtual pads of this PC's own");
                return GamepadSlots(std::make_unique<SystemPadsBus>(std::move(*pads)), std::move(clock));
            }
            log::info(kGamepadLog,
                      "gamepad: no ViGEmBus driver and no virtual pads on this PC ({}), so a client's controllers stay "
                      "with the client",
                      pads.error());
        } else
            log::warn(kGamepadLog, "gamepad: the ViGEmBus driver did not answer ({}); not offering controllers",
                      connection.error().text);
        return std::nullopt;
    }
    return GamepadSlots(std::make_unique<DriverGamepadBus>(std::move(*connection)), std::move(clock));
}

std::optional<GamepadSlots> open_gamepad_bus(InputMode mode) {
    return open_gamepad_bus(mode, *platform::system_gamepad_bus_devices(), Clock::now, platform::open_virtual_pads);
}

void apply_gamepad_change(GamepadSlots& slots, const protocol::GamepadChange& change) {
    const auto now = slots.elapsed();
    if (change.id >= kGamepadSlots) return;
    const std::size_t index = change.id;
    auto& slot = slots.slots[index];
    // A repeated message changes nothing; otherwise a second plug-in would wipe the slot's
    // sequence and state.
    if (change.connected == slot.plugged) return;
    if (change.connected) {
        // The time starts at the plug-in, so a new controller has a full second before it counts
        // as silent. The report starts neutral, so a first datagram that is neutral too is not
        // sent on.
        slot = GamepadSlot{true, now, false, 0, GamepadReport{}};
        const std::string_view name = change.name ? std::string_view(*change.name) : "a controller";
        if (auto plugged = slots.bus->plug(index); !plugged) {
            // The slot stays plugged without a pad: its states still count as input activity, and
            // the later unplug message still finds it.
            slots.no_pad[index] = true;
            log::warn(kGamepadLog, "gamepad: controller {} ({}) could not be made: {}", index, name, plugged.error());
        } else {
            slots.no_pad[index] = false;
            log::info(kGamepadLog, "gamepad: controller {} ({}) plugged in", index, name);
        }
        return;
    }
    slot.plugged = false;
    if (!slots.no_pad[index]) slots.bus->unplug(index);
    slots.no_pad[index] = false;
    log::info(kGamepadLog, "gamepad: controller {} unplugged", index);
}

bool store_gamepad_state(GamepadSlots& slots, std::uint8_t index, std::uint16_t sequence,
                         const GamepadReport& report) {
    const auto now = slots.elapsed();
    if (index >= kGamepadSlots) return false;
    auto& slot = slots.slots[index];
    if (!slot.plugged) return false;
    // A repeat, or a datagram overtaken by a newer one; numbers wrap from 65535 to 0.
    if (slot.seq_seen && std::int16_t(std::uint16_t(sequence - slot.last_seq)) <= 0) return false;
    // The wrapped difference, read as signed, gives the order: after 65535, number 2 is 3 ahead
    // and is taken; after 10, number 8 gives -2 and is dropped.
    slot.seq_seen = true;
    slot.last_seq = sequence;
    // Must come before the comparison below: a button held steadily arrives as equal states, and
    // those still show that the client is there.
    slot.last_heard = now;
    if (report == slot.report) return false;
    slot.report = report;
    if (!slots.no_pad[index]) slots.bus->report(index, report);
    return true;
}

// A pad last heard at 5000 ms is left alone at 5999 and released at 6000. Its slot stays plugged,
// so the client can carry on without a new plug message.
std::vector<GamepadAction> release_silent_pads(GamepadSlots& slots, Clock::duration now) {
    std::vector<GamepadAction> actions;
    for (std::size_t index = 0; index < kGamepadSlots; ++index) {
        auto& slot = slots.slots[index];
        if (!slot.plugged || slot.last_heard > now || now - slot.last_heard < kSilence) continue;
        // The next state is taken whatever its number: the client may have started counting again.
        slot.seq_seen = false;
        if (slot.report == GamepadReport{}) continue;
        // Storing the neutral state keeps the next check from listing the pad again. It also makes
        // a client that returns with the same button held differ from the slot, so the press is
        // sent anew.
        slot.report = GamepadReport{};
        actions.push_back(GamepadAction{GamepadAction::Report{index, GamepadReport{}}});
    }
    return actions;
}

void check_gamepad_silence(GamepadSlots& slots) {
    for (const auto& action : release_silent_pads(slots, slots.elapsed())) {
        // release_silent_pads lists nothing but reports, so this get does not throw.
        const auto& report = std::get<GamepadAction::Report>(action.action);
        log::info(kGamepadLog, "gamepad: controller {} not heard from for {} ms: everything released", report.index,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kSilence).count());
        if (!slots.no_pad[report.index]) slots.bus->report(report.index, report.report);
    }
}

std::vector<GamepadAction> take_plugged_pads(GamepadSlots& slots) {
    std::vector<GamepadAction> actions;
    for (std::size_t index = 0; index < kGamepadSlots; ++index) {
        if (!slots.slots[index].plugged) continue;
        // Cleared here so that a second call finds nothing to unplug; no_pad is left as it is for
        // the caller to read.
        slots.slots[index].plugged = false;
        actions.push_back(GamepadAction{GamepadAction::Unplug{index}});
    }
    return actions;
}

void unplug_gamepads(GamepadSlots& slots) {
    for (const auto& action : take_plugged_pads(slots)) {
        const std::size_t index = std::get<GamepadAction::Unplug>(action.action).index;
        // Read before it is cleared: a slot whose pad could not be made has nothing on the bus to
        // unplug.
        const bool no_pad = slots.no_pad[index];
        slots.no_pad[index] = false;
        if (!no_pad) slots.bus->unplug(index);
        log::info(kGamepadLog, "gamepad: controller {} unplugged (the session ended)", index);
    }
}

}  // namespace corvane::host

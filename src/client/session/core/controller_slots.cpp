/*
 * Remembers what each controller slot last sent and decides when its state goes out again. Storing
 * a changed state notes it as sent and grants it repeats; polling for due states then hands back
 * those whose gap has passed and counts the repeats down. Time comes in from the caller, and
 * nothing here locks, so calls must not overlap.
 */
#include "session/core/controller_slots.hpp"

#include <algorithm>

namespace corvane::client {

std::optional<protocol::GamepadChange> ControllerSlots::set_connected(std::uint8_t slot, bool connected,
                                                                      std::optional<std::string> name) {
    if (slot >= kControllerSlots) return std::nullopt;
    ControllerSlot& entry = slots_[slot];
    if (entry.connected == connected) return std::nullopt;
    if (!connected) name.reset();
    // The whole entry is replaced, so a controller connected later starts with a blank state, no
    // last send and no repeats.
    entry = ControllerSlot{.connected = connected, .name = name};
    return protocol::GamepadChange{.id = slot, .connected = connected, .name = std::move(name)};
}

bool ControllerSlots::store_state(std::uint8_t slot, const protocol::GamepadReport& state, Duration now) {
    if (slot >= kControllerSlots) return false;
    ControllerSlot& entry = slots_[slot];
    if (!entry.connected) return false;
    // Before the first send even a state equal to the blank default is stored, so the host hears
    // of it.
    if (entry.last_sent && entry.state == state) return false;
    entry.state = state;
    // Noted as sent already, so the caller must send the state itself when this returns true.
    entry.last_sent = std::max(now, Duration::zero());
    entry.repeats_left = kControllerRepeats;
    return true;
}

std::vector<std::pair<std::uint8_t, protocol::GamepadReport>> ControllerSlots::due_states(Duration now,
                                                                                         const ControllerTimes& times) {
    std::vector<std::pair<std::uint8_t, protocol::GamepadReport>> due;
    for (std::uint8_t index = 0; index < kControllerSlots; ++index) {
        ControllerSlot& entry = slots_[index];
        if (!entry.connected) continue;
        if (entry.last_sent) {
            const Duration since = std::max(now - *entry.last_sent, Duration::zero());
            const bool keep_alive = since >= times.keep_alive;
            const bool repeat = entry.repeats_left > 0 && since >= times.repeat_gap;
            if (!keep_alive && !repeat) continue;
        }
        // With the default times, a state stored at 0 ms and polled every 5 ms comes out at 15 and
        // 30 ms as repeats, then at 130 ms as a keep-alive.
        entry.repeats_left = std::max(entry.repeats_left - 1, 0);
        entry.last_sent = now;
        due.emplace_back(index, entry.state);
    }
    return due;
}

std::vector<protocol::GamepadChange> ControllerSlots::connected() const {
    std::vector<protocol::GamepadChange> changes;
    for (std::uint8_t index = 0; index < kControllerSlots; ++index) {
        if (slots_[index].connected) changes.push_back({.id = index, .connected = true, .name = slots_[index].name});
    }
    return changes;
}

bool ControllerSlots::any_connected() const {
    return std::ranges::any_of(slots_, [](const ControllerSlot& entry) { return entry.connected; });
}

}  // namespace corvane::client

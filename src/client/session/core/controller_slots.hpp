#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/window_bodies.hpp"

namespace corvane::client {

inline constexpr std::size_t kControllerSlots = 4;

// When a controller's state goes out again. Controller states travel as unreliable datagrams:
// a changed state is repeated twice more in quick succession so that one lost datagram does not
// leave a button down at the host, and an unchanged state is repeated now and then so that a
// host that lost the last change catches up.
struct ControllerTimes {
    std::chrono::milliseconds repeat_gap{15};
    std::chrono::milliseconds keep_alive{100};
};

// One of the four controller slots. Times are durations since the session's start.
struct ControllerSlot {
    bool connected = false;
    std::optional<std::string> name{};
    protocol::GamepadReport state{};
    // Absent until the state went out once.
    std::optional<std::chrono::steady_clock::duration> last_sent{};
    int repeats_left = 0;
};

// The quick repeats a changed state gets after its first send.
inline constexpr int kControllerRepeats = 2;

class ControllerSlots {
public:
    using Duration = std::chrono::steady_clock::duration;

    // Connects or empties a slot. Gives the change to announce to the host, or nothing when the
    // slot number is above 3 or the slot is already so.
    std::optional<protocol::GamepadChange> set_connected(std::uint8_t slot, bool connected,
                                                         std::optional<std::string> name);

    // Stores a new state of a connected slot to go out at once with its repeats; false (nothing
    // stored) for a slot that is empty or above 3, or a state equal to the one already sent.
    bool store_state(std::uint8_t slot, const protocol::GamepadReport& state, Duration now);

    // The states due at `now`, in slot order: a slot not yet sent, one sent at least keep_alive
    // ago, and one with repeats left sent at least repeat_gap ago (a last send in the future
    // counts as now). Each is noted as sent now, with one repeat fewer.
    std::vector<std::pair<std::uint8_t, protocol::GamepadReport>> due_states(Duration now, const ControllerTimes& times);

    // The connected slots in order, with their names: what a new welcome announces.
    std::vector<protocol::GamepadChange> connected() const;

    bool any_connected() const;
    const ControllerSlot& slot(std::uint8_t index) const { return slots_.at(index); }

private:
    std::array<ControllerSlot, kControllerSlots> slots_{};
};

}  // namespace corvane::client

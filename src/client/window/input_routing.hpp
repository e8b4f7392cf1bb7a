#pragma once

#include <cstdint>
#include <optional>

#include "corvane/client/client_session.hpp"
#include "corvane/client/key_state.hpp"
#include "corvane/client/routed_input.hpp"
#include "window/session_state.hpp"

// Between the window's input and the client session: one pointer input as a datagram or a
// `button` message, one key through the key state, the pen's state, and the release of
// everything held when the window stops giving its input to the host, so that the host never
// keeps a key, button or pen pressed that the user let go of.
namespace corvane::client {

// The pointer position's datagram value of a fraction: 0 below 0 (and for not a number), 65535
// above 1, else the fraction of 65535 rounded half away from zero.
std::uint16_t display_units(double fraction);

// Sends one pointer input at once: positions, motion, scroll and wheel as datagrams, buttons as
// `button` messages with the modifier bits. Keeps no state.
void route_input(ClientSession& session, const RoutedInput& input, std::uint32_t modifiers);

// The milliseconds since the window started, the clock of keys and buttons.
std::uint64_t input_clock_ms(const InputState& input);

// One key change that the key state does not see, as the put-away window has it: a key that
// goes down while input is held back is held back until let go, as route_key holds it.
void note_key_held_back(InputState& input, std::uint16_t usage, bool down);

// One key change (a USB HID usage) through the key state to the host; nothing is sent while
// input is held back, and the auto-repeats of a key that went down then are dropped. Gives the
// window shortcut the key made, if any.
std::optional<ShortcutAction> route_key(InputState& input, std::uint16_t usage, bool down, ClientSession& session);

// One pointer input, after the host's modifiers were brought in line with the user's; nothing
// while input is held back.
void route_pointer_event(InputState& input, const std::optional<RoutedInput>& routed, ClientSession& session);

// The pen's state now (none: it left the range) as a sample or a change of its flags.
void sync_pen(InputState& input, const std::optional<PenState>& pen, ClientSession& session);

// Releases at the host the pen, every key and every button it holds for this window; the keys
// stay held back until they are let go.
void release_all_input(InputState& input, ClientSession& session);

}  // namespace corvane::client

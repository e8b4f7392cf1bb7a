#pragma once

#include "corvane/protocol/input_bodies.hpp"
#include "desktop/input_injector.hpp"

// The client's key presses and releases, typed as PC keys with the modifiers the client holds,
// Ctrl+Alt+Del raised as the secure attention sequence, and everything still held let go when
// the session ends.
namespace corvane::host {

// One `key` message.
void inject_key(InputInjector& injector, const protocol::KeyEvent& event);

// The session's key mode: true swaps Ctrl and the Windows key (keys from an Apple keyboard).
void set_key_mode(InputInjector& injector, bool swap_ctrl_win);

// At the session's end: removes the pen and releases every button and key still held.
void release_held_input(InputInjector& injector);

}  // namespace corvane::host

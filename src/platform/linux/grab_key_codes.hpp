#pragma once

#include <cstdint>

#include "corvane/platform/keyboard_grab.hpp"

// What an X key event is in the terms of a Windows low-level keyboard hook: the set-1 scan code
// (by the evdev code under the keycode) and the virtual-key code a US keyboard layout gives it.
namespace corvane::platform {

// The Windows virtual-key code of a set-1 key on the US layout (the keypad as with Num Lock
// on); 0 for a code without one.
std::uint16_t us_virtual_key(std::uint16_t scan_code, bool extended);

// The event for an X keycode (an evdev code plus 8). A key without a set-1 code reports scan
// code 0 and virtual key 0. X cannot tell a typed key from a sent one: never injected.
GrabbedKey grabbed_key_of_keycode(unsigned keycode, bool down);

}  // namespace corvane::platform

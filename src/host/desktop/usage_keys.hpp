#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/key_records.hpp"

// The client's keys (USB HID usages of the keyboard page) as PC keys (set-1 scan codes), so the
// host types the key at the same place on the keyboard whatever its layout; the host's layout
// then makes the character.
namespace corvane::host {

// The key of a usage, or none for usages no PC key has (Pause among them). With `swap_ctrl_win`
// (a keyboard whose shortcut key sits where a PC has the Windows key) the Ctrl and GUI usages
// trade places.
std::optional<KeyRecord> key_for_usage(std::int64_t usage, bool swap_ctrl_win);

// The keys a modifier mask names (bit 0 Shift, 1 Ctrl, 2 Alt, 3 GUI), in the order Shift, Alt,
// Ctrl, GUI, all on the left; swapped, Ctrl is the Windows key and GUI is Ctrl.
std::vector<KeyRecord> modifier_keys(bool swap_ctrl_win, std::uint32_t modifiers);

// Whether a held key, or a key the mask names, has the modifier class of `query`.
bool modifier_class_held(const HeldKeys& held, bool swap_ctrl_win, std::uint32_t modifiers, const KeyRecord& query);

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "corvane/platform/input_injection.hpp"

// Keyboard keys as the input injection keeps them, and the records it hands the system.
namespace corvane::host {

// A key: its PC set-1 scan code without the E0 prefix, and a flag byte that is non-zero for an
// extended key (one that carries the E0 prefix).
struct KeyRecord {
    std::uint16_t scan_code = 0;
    std::uint8_t flags = 0;

    bool extended() const { return flags != 0; }
    friend auto operator<=>(const KeyRecord&, const KeyRecord&) = default;
};

// The modifier keys the injection presses of its own accord.
inline constexpr KeyRecord kCtrl{0x1D, 0};
inline constexpr KeyRecord kAlt{0x38, 0};
inline constexpr KeyRecord kWin{0x5B, 1};

// The keys the injection holds down at the moment.
using HeldKeys = std::set<KeyRecord>;

enum class ModifierClass { Ctrl, Shift, Alt, Win };

// Ctrl for 1D, Alt for 38 (either side); Shift for 2A and 36 only without the extended flag (an
// extended 2A is the fake Shift some keys send around themselves); Win for 5B and 5C only with it.
std::optional<ModifierClass> modifier_class(const KeyRecord& key);

// The keys to add, in order, without those whose modifier class (Ctrl, Shift, Alt, Win) a held
// key already has: a modifier that is down is not pressed again, whichever side it is on.
std::vector<KeyRecord> filter_modifier_keys(std::vector<KeyRecord> keys, const HeldKeys& held);

using KeyboardInput = platform::KeyboardInput;

// The scan-code record of one key going down or up.
KeyboardInput key_input(const KeyRecord& key, bool down);

// One scan-code key-down record per key, in order.
std::vector<KeyboardInput> keyboard_inputs(const std::vector<KeyRecord>& keys);
// One key-up record per key, in reverse order: what undoes `keyboard_inputs`.
std::vector<KeyboardInput> keyboard_releases(const std::vector<KeyRecord>& keys);

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "corvane/client/key_mapping.hpp"

// What the host is told of the user's keys: every key the host saw pressed is released exactly
// once, the host's modifiers are brought in line with the user's before every key (and mapped
// for a Mac host), a few PC shortcuts become their Mac equivalents, the window's own Ctrl+Alt
// shortcuts never reach the host, and a lone tap of the Windows key becomes the Mac's search.
//
// Usages are USB HID keyboard usages. The modifier keys are 0xE0 to 0xE7 (left Ctrl, Shift,
// Alt, GUI, then right Ctrl, Shift, Alt, GUI); a modifier byte has bit n set while 0xE0 + n is
// down.
namespace corvane::client {

inline constexpr std::uint16_t kFirstModifierUsage = 0xE0;
inline constexpr std::uint16_t kLastModifierUsage = 0xE7;

// Whether the usage is one of the modifier keys.
constexpr bool is_modifier_usage(std::uint16_t usage) { return usage >= kFirstModifierUsage && usage <= kLastModifierUsage; }

// One key event for the host, with the modifier summary of the host's modifiers after it
// (bit 0 Shift, 1 Ctrl, 2 Alt, 3 GUI, either side).
struct KeyChange {
    std::uint16_t usage = 0;
    bool down = false;
    std::uint32_t modifiers = 0;
    friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// What a window shortcut (Ctrl+left Alt and a key) asks of the session view.
enum class ShortcutAction : std::uint8_t {
    ToggleFullScreen,       // F
    ToggleMouseCapture,     // M
    ToggleSystemShortcuts,  // K
    ToggleDisplays,         // D
    ToggleStatistics,       // S
    Disconnect,             // Q
    PutAway,                // W
    ToggleWindowsList,      // L
    NextDisplay,            // Right arrow
    PreviousDisplay,        // Left arrow
};

// Sets of the modifiers Ctrl, Alt and GUI, sides not told apart.
enum ModifierSet : std::uint8_t { kNoModifier = 0, kCtrl = 1, kAlt = 2, kGui = 4 };

// A PC shortcut turned into its Mac form while its modifiers stay held.
struct Translation {
    std::uint8_t from = kNoModifier;
    std::uint8_t to = kNoModifier;
    bool shift_passes = false;
    friend bool operator==(const Translation&, const Translation&) = default;
};

struct KeyState {
    std::uint8_t client_modifiers = 0;  // what the user holds
    std::uint8_t host_modifiers = 0;    // what the host has been told is down
    // Each non-modifier key the user holds and the host saw pressed, to the usage sent for it.
    std::map<std::uint16_t, std::uint16_t> held_keys{};
    // Keys taken by a window shortcut, until released.
    std::vector<std::uint16_t> chord_keys{};
    std::optional<Translation> translation{};
    bool tap_pending = false;
    std::uint16_t tap_usage = 0;
    std::uint64_t tap_down_ms = 0;
    // The host's last key press was an Alt key: let go now without another key between, the host
    // takes it for a lone tap of Alt.
    bool lone_alt_at_host = false;
    // Stamped by the caller before each key operation.
    std::uint64_t now_ms = 0;
    // Until the host's welcome says otherwise, a host counts as a Mac.
    bool mac_host = true;
    KeyMapping key_mapping = KeyMapping::Shortcuts;
};

struct KeyOutcome {
    std::vector<KeyChange> changes{};
    std::optional<ShortcutAction> action{};
};

// A fresh state for the host, telling the host nothing: the caller releases what the host holds
// first.
void key_state_reset(KeyState& state, bool mac_host, KeyMapping key_mapping);

KeyOutcome key_state_on_key(KeyState& state, std::uint16_t usage, bool down);

// The changes that bring the host's modifiers in line with the user's.
std::vector<KeyChange> key_state_sync_modifiers(KeyState& state);

// Releases every key (in ascending order of the usage sent) and modifier the host holds, and
// empties the state. An Alt the host holds with no key pressed after it (the Alt of an Alt+Tab
// that took the focus away) is let go behind a press and release of left Ctrl, so that a Windows
// or Linux host does not take it for a lone tap of Alt, which opens the focused program's menus.
std::vector<KeyChange> key_state_release_all(KeyState& state);

// One press and release of the host's system key: the search shortcut (Command+Space) on a Mac,
// the Windows key elsewhere.
std::vector<KeyChange> key_state_tap_system_key(KeyState& state);

// The modifier summary of what the host holds.
std::uint32_t key_state_modifier_bits(const KeyState& state);

// The summary of a modifier byte.
std::uint32_t modifier_summary(std::uint8_t modifiers);

}  // namespace corvane::client

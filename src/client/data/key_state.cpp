/*
 * Turns key events of the user's keyboard into the key changes to send to the host, and keeps
 * track of what each side holds. `client_modifiers` is what the user holds and `host_modifiers`
 * what the host was told; `sync` sends the difference after mapping or translating. Other keys are
 * remembered from press to release, either in `held_keys` with the usage that was sent or in
 * `chord_keys` if they triggered an action of the client. The caller must set `now_ms` before
 * passing on an event, because tap timing relies on it, and must send the changes in the order
 * given.
 */
#include "corvane/client/key_state.hpp"

#include <algorithm>
#include <array>

namespace corvane::client {

namespace {

constexpr std::uint8_t bit(int n) { return static_cast<std::uint8_t>(1u << n); }

// Bit n stands for the modifier usage n places after the first: left Ctrl, Shift, Alt and GUI are
// bits 0 to 3, the right-hand ones bits 4 to 7.
constexpr std::uint8_t kLeftCtrl = bit(0);
constexpr std::uint8_t kShiftBits = bit(1) | bit(5);
constexpr std::uint8_t kCtrlBits = bit(0) | bit(4);
constexpr std::uint8_t kAltBits = bit(2) | bit(6);
constexpr std::uint8_t kGuiBits = bit(3) | bit(7);
constexpr std::uint8_t kLeftAlt = bit(2);
constexpr std::uint8_t kLeftGui = bit(3);
constexpr std::uint8_t kRightAlt = bit(6);

constexpr std::uint16_t kLeftCtrlUsage = 0xE0;
constexpr std::uint16_t kLeftAltUsage = 0xE2;
constexpr std::uint16_t kRightAltUsage = 0xE6;
constexpr std::uint16_t kLeftGuiUsage = 0xE3;
constexpr std::uint16_t kRightGuiUsage = 0xE7;
constexpr std::uint16_t kSpace = 0x2C;

// A lone GUI tap longer than this is a held key, not a tap.
constexpr std::uint64_t kTapLimitMs = 500;

// Where each modifier bit of the user's keyboard lands on a Mac host, per mapping.
constexpr std::array<int, 8> kShortcutsMap{3, 1, 2, 0, 7, 5, 6, 4};
// The index is the user's bit and the value is the host's. This map swaps Alt and GUI on each
// side, while the one above swaps Ctrl and GUI. Both are permutations, so two held keys never
// merge into one.
constexpr std::array<int, 8> kPositionMap{0, 1, 3, 2, 4, 5, 7, 6};

struct ShortcutKey {
    std::uint16_t usage;
    ShortcutAction action;
};
constexpr std::array<ShortcutKey, 10> kShortcutKeys{{
    {0x09, ShortcutAction::ToggleFullScreen},
    {0x10, ShortcutAction::ToggleMouseCapture},
    {0x0E, ShortcutAction::ToggleSystemShortcuts},
    {0x07, ShortcutAction::ToggleDisplays},
    {0x16, ShortcutAction::ToggleStatistics},
    {0x14, ShortcutAction::Disconnect},
    {0x1A, ShortcutAction::PutAway},
    {0x0F, ShortcutAction::ToggleWindowsList},
    {0x4F, ShortcutAction::NextDisplay},
    {0x50, ShortcutAction::PreviousDisplay},
}};

// `modifiers` must equal the held set of Ctrl, Alt and GUI exactly. `shift_passes` does two
// things: it lets the row match while Shift is held, and it sends that Shift on to the host.
struct TranslationRow {
    std::uint8_t modifiers;
    std::uint16_t key;
    std::uint8_t to;
    std::uint16_t sent;
    bool shift_passes;
};
constexpr std::array<TranslationRow, 6> kTranslations{{
    {kAlt, 0x2B, kGui, 0x2B, true},    // Alt+Tab: Command+Tab
    {kAlt, 0x3D, kGui, 0x14, false},   // Alt+F4: Command+Q
    {kCtrl, 0x50, kAlt, 0x50, true},   // Ctrl+Left: Option+Left
    {kCtrl, 0x4F, kAlt, 0x4F, true},   // Ctrl+Right: Option+Right
    {kCtrl, 0x2A, kAlt, 0x2A, false},  // Ctrl+Backspace: Option+Backspace
    {kCtrl, 0x4C, kAlt, 0x4C, false},  // Ctrl+Delete: Option+Delete
}};

// Takes modifier usages only, since others would shift by a wrong amount. Right Alt, 0xE6, gives
// bit 6.
std::uint8_t modifier_bit(std::uint16_t usage) { return bit(usage - kFirstModifierUsage); }

// The set of Ctrl, Alt and GUI in a modifier byte.
std::uint8_t modifier_set(std::uint8_t modifiers) {
    std::uint8_t set = kNoModifier;
    if (modifiers & kCtrlBits) set |= kCtrl;
    if (modifiers & kAltBits) set |= kAlt;
    if (modifiers & kGuiBits) set |= kGui;
    return set;
}

// Goes from a set back to a modifier byte. The set does not record sides, so the left key stands
// for either.
std::uint8_t left_hand(std::uint8_t set) {
    std::uint8_t modifiers = 0;
    if (set & kCtrl) modifiers |= kLeftCtrl;
    if (set & kAlt) modifiers |= kLeftAlt;
    if (set & kGui) modifiers |= kLeftGui;
    return modifiers;
}

// With the shortcuts map, left Ctrl and left Shift (0x03) move to bits 3 and 1, giving 0x0A: left
// GUI and left Shift.
std::uint8_t mapped(std::uint8_t modifiers, const std::array<int, 8>& map) {
    std::uint8_t out = 0;
    for (int n = 0; n < 8; ++n) {
        if (modifiers & bit(n)) out |= bit(map[static_cast<std::size_t>(n)]);
    }
    return out;
}

// The modifiers the host should hold now.
std::uint8_t wanted_modifiers(const KeyState& state) {
    // An active translation replaces the mapping altogether; apart from Shift, what the user holds
    // has no effect until it ends.
    if (state.translation) {
        std::uint8_t wanted = left_hand(state.translation->to);
        if (state.translation->shift_passes) wanted |= state.client_modifiers & kShiftBits;
        return wanted;
    }
    if (!state.mac_host) return state.client_modifiers;
    switch (state.key_mapping) {
        case KeyMapping::Shortcuts: return mapped(state.client_modifiers, kShortcutsMap);
        case KeyMapping::Position: return mapped(state.client_modifiers, kPositionMap);
        case KeyMapping::Literal: return state.client_modifiers;
    }
    return state.client_modifiers;
}

// Every change sent to the host is made here, which keeps `host_modifiers` in step. It is updated
// before the change is added, so a modifier's own press already shows in `modifiers` and its
// release no longer does.
void press(KeyState& state, std::vector<KeyChange>& out, std::uint16_t usage, bool down) {
    if (is_modifier_usage(usage)) {
        if (down) {
            state.host_modifiers |= modifier_bit(usage);
        } else {
            state.host_modifiers &= static_cast<std::uint8_t>(~modifier_bit(usage));
        }
    }
    // Releases leave this alone: it tells whether the last key pressed at the host was an Alt.
    if (down) state.lone_alt_at_host = usage == kLeftAltUsage || usage == kRightAltUsage;
    out.push_back(KeyChange{.usage = usage, .down = down, .modifiers = modifier_summary(state.host_modifiers)});
}

// Releases first, then presses, each from bit 0 up.
void sync(KeyState& state, std::vector<KeyChange>& out) {
    // Releasing first keeps old and new modifiers from being down together. For Alt+Tab the host
    // holds left Alt (0x04) and should hold left GUI (0x08), so it gets Alt up, then GUI down.
    // Nothing is sent if both bytes agree.
    const std::uint8_t wanted = wanted_modifiers(state);
    for (int n = 0; n < 8; ++n) {
        if ((state.host_modifiers & bit(n)) && !(wanted & bit(n))) {
            press(state, out, static_cast<std::uint16_t>(kFirstModifierUsage + n), false);
        }
    }
    for (int n = 0; n < 8; ++n) {
        if ((wanted & bit(n)) && !(state.host_modifiers & bit(n))) {
            press(state, out, static_cast<std::uint16_t>(kFirstModifierUsage + n), true);
        }
    }
}

// Command+Space, with left GUI released at the end even if the host held it before.
void mac_search(KeyState& state, std::vector<KeyChange>& out) {
    press(state, out, kLeftGuiUsage, true);
    press(state, out, kSpace, true);
    press(state, out, kSpace, false);
    // `host_modifiers` loses left GUI here, so a later `sync` presses it again if it is still
    // wanted.
    press(state, out, kLeftGuiUsage, false);
}

std::optional<ShortcutAction> window_shortcut(const KeyState& state, std::uint16_t usage) {
    // Looks at the user's own modifiers, not the host's, so the shortcuts are the same under every
    // mapping.
    const std::uint8_t held = state.client_modifiers;
    // Ctrl with the left Alt only: AltGr (right Alt) is how many layouts type characters.
    if (!(held & kCtrlBits) || !(held & kLeftAlt)) return std::nullopt;
    if (held & (kShiftBits | kGuiBits | kRightAlt)) return std::nullopt;
    for (const auto& key : kShortcutKeys) {
        if (key.usage == usage) return key.action;
    }
    return std::nullopt;
}

const TranslationRow* find_translation(const KeyState& state, std::uint16_t usage) {
    const bool shift = (state.client_modifiers & kShiftBits) != 0;
    const std::uint8_t held = modifier_set(state.client_modifiers);
    for (const auto& row : kTranslations) {
        // Ctrl+Alt+Left matches no row because the sets differ, and Alt+Shift+F4 matches none
        // because its row does not pass Shift.
        if (row.key == usage && row.modifiers == held && (!shift || row.shift_passes)) return &row;
    }
    return nullptr;
}

KeyOutcome on_modifier(KeyState& state, std::uint16_t usage, bool down) {
    KeyOutcome outcome;
    const std::uint8_t held_before = state.client_modifiers;
    if (down) {
        state.client_modifiers |= modifier_bit(usage);
    } else {
        state.client_modifiers &= static_cast<std::uint8_t>(~modifier_bit(usage));
    }
    // The translation outlives the release of its key, so Command stays down between two Tabs
    // while Alt is held. It ends once a modifier in `from` is up on both sides.
    if (state.translation && (state.translation->from & ~modifier_set(state.client_modifiers))) {
        state.translation.reset();
    }
    // Must come before the tap below: the shortcuts map sends GUI as Ctrl, and that Ctrl has to be
    // up before Command+Space goes out.
    sync(state, outcome.changes);

    if (!down) {
        const bool was_pending = state.tap_pending && state.tap_usage == usage;
        state.tap_pending = false;
        // A clock that went backwards counts as 0 instead of wrapping to a huge number. Down at
        // 1000 and up at 1500 is still a tap; up at 1501 is not.
        const std::uint64_t held_for = state.now_ms >= state.tap_down_ms ? state.now_ms - state.tap_down_ms : 0;
        if (was_pending && state.client_modifiers == 0 && held_for <= kTapLimitMs && state.mac_host) {
            mac_search(state, outcome.changes);
        }
        return outcome;
    }
    // Any modifier already down rules out a tap, including the same GUI key: a repeated press of
    // it clears `tap_pending`.
    const bool lone = held_before == 0 && state.held_keys.empty() && state.chord_keys.empty();
    const bool gui = usage == kLeftGuiUsage || usage == kRightGuiUsage;
    state.tap_pending = lone && gui && state.mac_host && state.key_mapping == KeyMapping::Shortcuts;
    if (state.tap_pending) {
        state.tap_usage = usage;
        state.tap_down_ms = state.now_ms;
    }
    return outcome;
}

KeyOutcome on_other_key(KeyState& state, std::uint16_t usage, bool down) {
    KeyOutcome outcome;
    state.tap_pending = false;
    if (!down) {
        // The host never saw this key go down, so its release is swallowed. A release found in
        // neither list, as after `key_state_release_all`, sends nothing either.
        if (const auto chord = std::ranges::find(state.chord_keys, usage); chord != state.chord_keys.end()) {
            state.chord_keys.erase(chord);
        } else if (const auto held = state.held_keys.find(usage); held != state.held_keys.end()) {
            // Releases what was sent, not what the user pressed: after Alt+F4 became Command+Q,
            // letting go of F4 (0x3D) releases 0x14, even if Alt went up first.
            const std::uint16_t sent = held->second;
            state.held_keys.erase(held);
            press(state, outcome.changes, sent, false);
        }
        return outcome;
    }
    if (const auto held = state.held_keys.find(usage); held != state.held_keys.end()) {
        // Auto-repeat: the same key again, modifiers as they are.
        press(state, outcome.changes, held->second, true);
        return outcome;
    }
    // Auto-repeat of a shortcut key: the action is not triggered again and the host gets nothing.
    if (std::ranges::find(state.chord_keys, usage) != state.chord_keys.end()) return outcome;
    if (const auto action = window_shortcut(state, usage)) {
        state.chord_keys.push_back(usage);
        outcome.action = action;
        return outcome;
    }
    std::uint16_t sent = usage;
    // Dropped and looked up again before `sync`, so a second Tab under Alt finds Command already
    // held and changes no modifier.
    state.translation.reset();
    if (state.mac_host && state.key_mapping == KeyMapping::Shortcuts) {
        if (const auto* row = find_translation(state, usage)) {
            state.translation = Translation{.from = row->modifiers, .to = row->to, .shift_passes = row->shift_passes};
            sent = row->sent;
        }
    }
    // The modifiers must reach the host before the key they apply to.
    sync(state, outcome.changes);
    press(state, outcome.changes, sent, true);
    state.held_keys[usage] = sent;
    return outcome;
}

}  // namespace

// Left and right are merged: left Ctrl with right Shift (0x21) gives 2 | 1 = 3.
std::uint32_t modifier_summary(std::uint8_t modifiers) {
    std::uint32_t summary = 0;
    if (modifiers & kShiftBits) summary |= 1;
    if (modifiers & kCtrlBits) summary |= 2;
    if (modifiers & kAltBits) summary |= 4;
    if (modifiers & kGuiBits) summary |= 8;
    return summary;
}

// Forgets held keys without sending releases; a host that still holds some needs
// `key_state_release_all` first.
void key_state_reset(KeyState& state, bool mac_host, KeyMapping key_mapping) {
    state = KeyState{};
    state.mac_host = mac_host;
    state.key_mapping = key_mapping;
}

KeyOutcome key_state_on_key(KeyState& state, std::uint16_t usage, bool down) {
    return is_modifier_usage(usage) ? on_modifier(state, usage, down) : on_other_key(state, usage, down);
}

std::vector<KeyChange> key_state_sync_modifiers(KeyState& state) {
    std::vector<KeyChange> changes;
    sync(state, changes);
    return changes;
}

std::vector<KeyChange> key_state_release_all(KeyState& state) {
    std::vector<KeyChange> changes;
    std::vector<std::uint16_t> sent;
    sent.reserve(state.held_keys.size());
    for (const auto& [usage, sent_usage] : state.held_keys) sent.push_back(sent_usage);
    // Makes the releases come in order of usage, whatever order the map iterates in.
    std::ranges::sort(sent);
    state.held_keys.clear();
    for (const std::uint16_t usage : sent) press(state, changes, usage, false);
    // With no modifiers held and no translation, the wanted byte is 0, so the `sync` at the end
    // releases all that the host still holds.
    state.client_modifiers = 0;
    state.translation.reset();
    state.tap_pending = false;
    state.chord_keys.clear();
    // Any key pressed between an Alt's press and its release makes it no tap. Ctrl is the key
    // that does least: held with Alt it types nothing, and a host that already holds Ctrl takes
    // its Alt for no menu key at all. A Mac does nothing on a lone Option.
    const bool lone_alt = state.lone_alt_at_host && (state.host_modifiers & kAltBits) &&
                          !(state.host_modifiers & kCtrlBits) && !state.mac_host;
    if (lone_alt) {
        press(state, changes, kLeftCtrlUsage, true);
        press(state, changes, kLeftCtrlUsage, false);
    }
    sync(state, changes);
    return changes;
}

// Sends a complete press and release and leaves `client_modifiers` as it is. If the host already
// held left GUI, it is up afterwards.
std::vector<KeyChange> key_state_tap_system_key(KeyState& state) {
    std::vector<KeyChange> changes;
    if (state.mac_host) {
        mac_search(state, changes);
    } else {
        press(state, changes, kLeftGuiUsage, true);
        press(state, changes, kLeftGuiUsage, false);
    }
    return changes;
}

std::uint32_t key_state_modifier_bits(const KeyState& state) { return modifier_summary(state.host_modifiers); }

}  // namespace corvane::client

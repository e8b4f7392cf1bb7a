/*
 * Plays keyboard input into a KeyState and compares the key changes meant for the host, in exact
 * order and with the modifiers reported beside each. The state carries held keys, modifiers, a
 * running shortcut translation and the keys of window shortcuts from one call to the next, so the
 * order of calls matters. key_state_reset picks the kind of host and the mapping, presses and
 * releases follow, and key_state_release_all or key_state_sync_modifiers brings the host in line.
 * The last tests check two conversions that need no state, modifier_summary and scancode_to_usage.
 */
#include <gtest/gtest.h>

#include "corvane/client/key_state.hpp"
#include "corvane/client/scancode.hpp"

namespace corvane::client {
namespace {

// Keyboard usages.
constexpr std::uint16_t LCtrl = 0xE0, LShift = 0xE1, LAlt = 0xE2, LGui = 0xE3, RCtrl = 0xE4, RAlt = 0xE6,
                        RGui = 0xE7;
constexpr std::uint16_t A = 0x04, C = 0x06, D = 0x07, Q = 0x14, Z = 0x1D, Tab = 0x2B, F4 = 0x3D, Space = 0x2C,
                        Left = 0x50, Backspace = 0x2A;

// One key event as the client sees it, before any mapping. Steps that give no time happen at 0, so
// holding a key takes no time in those sequences.
struct Step {
    std::uint16_t usage;
    bool down;
    std::uint64_t at_ms = 0;
};

// modifiers is the sum after the change, with Shift 1, Ctrl 2, Alt 4 and Gui 8, left and right
// counted alike. So down(LCtrl, 2) already includes the Ctrl, up(LCtrl, 0) no longer does, and 9
// is Shift with Gui.
KeyChange down(std::uint16_t usage, std::uint32_t modifiers) { return {usage, true, modifiers}; }
KeyChange up(std::uint16_t usage, std::uint32_t modifiers) { return {usage, false, modifiers}; }

struct Sequence {
    const char* what;
    bool mac_host;
    KeyMapping mapping;
    std::vector<Step> steps;
    // Given in the host's keys after mapping and translation, so a usage here can differ from the
    // one pressed.
    std::vector<KeyChange> expected;
};

// Runs the steps on the given state and joins their changes into one list. The state is not reset
// here, so a test can call this again to go on from where it stopped. Actions are dropped unless a
// vector is passed.
std::vector<KeyChange> play(KeyState& state, const std::vector<Step>& steps,
                            std::vector<ShortcutAction>* actions = nullptr) {
    std::vector<KeyChange> changes;
    for (const auto& step : steps) {
        // Set before the call because the length of a tap is measured with it.
        state.now_ms = step.at_ms;
        auto outcome = key_state_on_key(state, step.usage, step.down);
        changes.insert(changes.end(), outcome.changes.begin(), outcome.changes.end());
        if (actions != nullptr && outcome.action) actions->push_back(*outcome.action);
    }
    return changes;
}

// On a Mac host by shortcut, a translated chord first takes back the modifier already sent.
// Alt+Tab runs: Alt goes down with 4; at Tab, Alt goes up with 0, Command goes down with 8 and Tab
// follows; letting go of the real Alt then releases Command. The Windows key is sent as Ctrl at
// once, and a lone tap adds Command+Space after Ctrl is up. The tap limit is inclusive: 1500 -
// 1000 = 500 counts, 501 does not, and a release at 10 after a press at 1000 counts as 0 ms.
const Sequence kSequences[] = {
    {"Windows host: Ctrl+C",
     false,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {C, true}, {C, false}, {LCtrl, false}},
     {down(LCtrl, 2), down(C, 2), up(C, 2), up(LCtrl, 0)}},
    {"Mac host by shortcut: Ctrl is Command",
     true,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {C, true}, {C, false}, {LCtrl, false}},
     {down(LGui, 8), down(C, 8), up(C, 8), up(LGui, 0)}},
    {"Mac host by shortcut: the right Ctrl is the right Command",
     true,
     KeyMapping::Shortcuts,
     {{RCtrl, true}, {RCtrl, false}},
     {down(RGui, 8), up(RGui, 0)}},
    {"Mac host by shortcut: Alt+Tab becomes Command+Tab until Alt is let go",
     true,
     KeyMapping::Shortcuts,
     {{LAlt, true}, {Tab, true}, {Tab, false}, {Tab, true}, {Tab, false}, {LAlt, false}},
     {down(LAlt, 4), up(LAlt, 0), down(LGui, 8), down(Tab, 8), up(Tab, 8), down(Tab, 8), up(Tab, 8), up(LGui, 0)}},
    {"Mac host by shortcut: Shift+Alt+Tab keeps Shift",
     true,
     KeyMapping::Shortcuts,
     {{LShift, true}, {LAlt, true}, {Tab, true}},
     {down(LShift, 1), down(LAlt, 5), up(LAlt, 1), down(LGui, 9), down(Tab, 9)}},
    {"Mac host by shortcut: Alt+F4 quits with Command+Q, and F4's release releases Q",
     true,
     KeyMapping::Shortcuts,
     {{LAlt, true}, {F4, true}, {F4, false}, {LAlt, false}},
     {down(LAlt, 4), up(LAlt, 0), down(LGui, 8), down(Q, 8), up(Q, 8), up(LGui, 0)}},
    {"Mac host by shortcut: Shift+Alt+F4 is not translated",
     true,
     KeyMapping::Shortcuts,
     {{LShift, true}, {LAlt, true}, {F4, true}},
     {down(LShift, 1), down(LAlt, 5), down(F4, 5)}},
    {"Mac host by shortcut: Ctrl+Left moves by word with Option",
     true,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {Left, true}, {Left, false}, {LCtrl, false}},
     {down(LGui, 8), up(LGui, 0), down(LAlt, 4), down(Left, 4), up(Left, 4), up(LAlt, 0)}},
    {"Mac host by shortcut: Ctrl+Shift+Backspace is not translated",
     true,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {LShift, true}, {Backspace, true}},
     {down(LGui, 8), down(LShift, 9), down(Backspace, 9)}},
    {"Mac host by shortcut: Ctrl+Alt+Tab matches no row (Alt alone is the row)",
     true,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {LAlt, true}, {Tab, true}},
     {down(LGui, 8), down(LAlt, 12), down(Tab, 12)}},
    {"Mac host by position: left Alt is Command and the Windows key is Option",
     true,
     KeyMapping::Position,
     {{LAlt, true}, {LGui, true}, {LCtrl, true}, {LGui, false}, {LAlt, false}, {LCtrl, false}},
     {down(LGui, 8), down(LAlt, 12), down(LCtrl, 14), up(LAlt, 10), up(LGui, 2), up(LCtrl, 0)}},
    {"Mac host as labelled: nothing is mapped or translated",
     true,
     KeyMapping::Literal,
     {{LAlt, true}, {Tab, true}, {LGui, true}, {LGui, false}},
     {down(LAlt, 4), down(Tab, 4), down(LGui, 12), up(LGui, 4)}},
    {"Ctrl with AltGr and D reaches the host",
     false,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {RAlt, true}, {D, true}, {D, false}},
     {down(LCtrl, 2), down(RAlt, 6), down(D, 6), up(D, 6)}},
    {"Ctrl+Alt+Shift+D reaches the host",
     false,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {LAlt, true}, {LShift, true}, {D, true}},
     {down(LCtrl, 2), down(LAlt, 6), down(LShift, 7), down(D, 7)}},
    {"Ctrl+Alt+D stays in the window; repeats and the release too",
     false,
     KeyMapping::Shortcuts,
     {{LCtrl, true}, {LAlt, true}, {D, true}, {D, true}, {D, true}, {D, false}},
     {down(LCtrl, 2), down(LAlt, 6)}},
    {"an auto-repeated key is pressed again with the modifiers as they are",
     false,
     KeyMapping::Shortcuts,
     {{A, true}, {LShift, true}, {A, true}},
     {down(A, 0), down(LShift, 1), down(A, 1)}},
    {"a release of a key the host never saw sends nothing",
     false,
     KeyMapping::Shortcuts,
     {{A, false}, {0x1234, true}, {0x1234, false}},
     {down(0x1234, 0), up(0x1234, 0)}},
    {"Mac host by shortcut: a lone tap of the Windows key within 500 ms is the search",
     true,
     KeyMapping::Shortcuts,
     {{LGui, true, 1000}, {LGui, false, 1500}},
     {down(LCtrl, 2), up(LCtrl, 0), down(LGui, 8), down(Space, 8), up(Space, 8), up(LGui, 0)}},
    {"the right Windows key taps too",
     true,
     KeyMapping::Shortcuts,
     {{RGui, true, 0}, {RGui, false, 20}},
     {down(RCtrl, 2), up(RCtrl, 0), down(LGui, 8), down(Space, 8), up(Space, 8), up(LGui, 0)}},
    {"a tap held 501 ms is no tap",
     true,
     KeyMapping::Shortcuts,
     {{LGui, true, 1000}, {LGui, false, 1501}},
     {down(LCtrl, 2), up(LCtrl, 0)}},
    {"a clock that went back counts as no time",
     true,
     KeyMapping::Shortcuts,
     {{LGui, true, 1000}, {LGui, false, 10}},
     {down(LCtrl, 2), up(LCtrl, 0), down(LGui, 8), down(Space, 8), up(Space, 8), up(LGui, 0)}},
    {"a key between press and release cancels the tap",
     true,
     KeyMapping::Shortcuts,
     {{LGui, true, 0}, {A, true, 10}, {A, false, 20}, {LGui, false, 30}},
     {down(LCtrl, 2), down(A, 2), up(A, 2), up(LCtrl, 0)}},
    {"a second modifier cancels the tap",
     true,
     KeyMapping::Shortcuts,
     {{LGui, true, 0}, {LShift, true, 10}, {LShift, false, 20}, {LGui, false, 30}},
     {down(LCtrl, 2), down(LShift, 3), up(LShift, 2), up(LCtrl, 0)}},
    {"no tap while a key is held",
     true,
     KeyMapping::Shortcuts,
     {{A, true, 0}, {LGui, true, 10}, {LGui, false, 20}},
     {down(A, 0), down(LCtrl, 2), up(LCtrl, 0)}},
    {"no tap on a Windows host",
     false,
     KeyMapping::Shortcuts,
     {{LGui, true, 0}, {LGui, false, 10}},
     {down(LGui, 8), up(LGui, 0)}},
    {"no tap by position",
     true,
     KeyMapping::Position,
     {{LGui, true, 0}, {LGui, false, 10}},
     {down(LAlt, 4), up(LAlt, 0)}},
};

TEST(KeyState, SendsEachSequenceAsTheHostShouldSeeIt) {
    for (const auto& sequence : kSequences) {
        // A new state for each sequence, since keys left down at the end of one, as in
        // Shift+Alt+Tab, would leak into the next.
        KeyState state;
        key_state_reset(state, sequence.mac_host, sequence.mapping);
        EXPECT_EQ(play(state, sequence.steps), sequence.expected) << sequence.what;
    }
}

TEST(KeyState, CtrlAndLeftAltGiveEachWindowShortcutOnce) {
    const std::pair<std::uint16_t, ShortcutAction> shortcuts[] = {
        {0x09, ShortcutAction::ToggleFullScreen},  {0x10, ShortcutAction::ToggleMouseCapture},
        {0x0E, ShortcutAction::ToggleSystemShortcuts}, {0x07, ShortcutAction::ToggleDisplays},
        {0x16, ShortcutAction::ToggleStatistics},  {0x14, ShortcutAction::Disconnect},
        {0x1A, ShortcutAction::PutAway},           {0x0F, ShortcutAction::ToggleWindowsList},
        {0x4F, ShortcutAction::NextDisplay},       {0x50, ShortcutAction::PreviousDisplay},
    };
    for (const auto& [usage, action] : shortcuts) {
        // Either Ctrl completes the chord, but only with left Alt: Ctrl with right Alt is left to
        // the host, as AltGr types characters on many layouts.
        for (const auto ctrl : {LCtrl, RCtrl}) {
            KeyState state;
            // On a Mac host Ctrl goes out as Command, and Ctrl with 0x50 has a translation of its
            // own. The chord must still be recognised from the keys the user holds.
            key_state_reset(state, true, KeyMapping::Shortcuts);
            std::vector<ShortcutAction> actions;
            // The second press stands for auto-repeat, which must not fire the action again.
            play(state, {{ctrl, true}, {LAlt, true}, {usage, true}, {usage, true}, {usage, false}}, &actions);
            EXPECT_EQ(actions, std::vector{action}) << usage;
            // The release of the third key takes it out of chord_keys. held_keys is empty although
            // Ctrl and Alt are still down, because the third key never went to the host and
            // modifiers are not kept there.
            EXPECT_TRUE(state.chord_keys.empty());
            EXPECT_TRUE(state.held_keys.empty());
        }
    }
}

TEST(KeyState, ReleasingEverythingGoesUpInUsageOrderThenModifiers) {
    for (const bool a_first : {true, false}) {
        KeyState state;
        key_state_reset(state, false, KeyMapping::Shortcuts);
        // The keys go down in two different orders, and the releases must not depend on which.
        const std::vector<Step> keys = a_first ? std::vector<Step>{{LShift, true}, {RCtrl, true}, {A, true}, {Z, true}}
                                               : std::vector<Step>{{RCtrl, true}, {LShift, true}, {Z, true}, {A, true}};
        play(state, keys);
        // Ordinary keys go first, while Shift and Ctrl still give 3, and then the modifiers by
        // usage: releasing 0xE1 leaves 2, releasing 0xE4 leaves 0.
        EXPECT_EQ(key_state_release_all(state),
                  (std::vector{up(A, 3), up(Z, 3), up(LShift, 2), up(RCtrl, 0)}));
        EXPECT_EQ(state.client_modifiers, 0);
        EXPECT_EQ(state.host_modifiers, 0);
        EXPECT_TRUE(state.held_keys.empty());
        // Nothing is held any more: a later release sends nothing.
        EXPECT_TRUE(key_state_on_key(state, A, false).changes.empty());
    }
}

// An Alt the host holds with no key pressed after it, let go as the window lets go of its input
// (the Alt of an Alt+Tab whose Tab the desktop took), would reach a Windows or Linux host as a
// lone tap of Alt, which opens the focused program's menus: a press and release of left Ctrl comes
// before it. Every other release goes as it is.
TEST(KeyState, ReleasingEverythingLetsNoAltGoAsALoneTap) {
    struct Case {
        const char* what;
        bool mac_host;
        std::vector<Step> held;
        std::vector<KeyChange> released;
    };
    // The left Ctrl tap comes after the releases of ordinary keys and before those of modifiers.
    // With A and then Alt held, A goes up with 4, Ctrl goes down with 6 and up with 4, and Alt
    // leaves 0. A key or Shift pressed after the Alt rules the tap out, while a Shift held before
    // it only changes the sums to 7 and 5. A Ctrl held before the Alt rules it out too.
    const Case cases[] = {
        {"an Alt+Tab's Alt, the Tab taken by the desktop", false, {{LAlt, true}},
         {down(LCtrl, 6), up(LCtrl, 4), up(LAlt, 0)}},
        {"the right Alt alone", false, {{RAlt, true}}, {down(LCtrl, 6), up(LCtrl, 4), up(RAlt, 0)}},
        {"an Alt pressed while Shift was held", false, {{LShift, true}, {LAlt, true}},
         {down(LCtrl, 7), up(LCtrl, 5), up(LShift, 4), up(LAlt, 0)}},
        {"an Alt pressed while a key was held", false, {{A, true}, {LAlt, true}},
         {up(A, 4), down(LCtrl, 6), up(LCtrl, 4), up(LAlt, 0)}},
        {"an Alt with a key typed under it", false, {{LAlt, true}, {Tab, true}, {Tab, false}}, {up(LAlt, 0)}},
        {"an Alt with Shift pressed under it", false, {{LAlt, true}, {LShift, true}}, {up(LShift, 4), up(LAlt, 0)}},
        {"Ctrl+Alt, which is no menu key", false, {{LCtrl, true}, {LAlt, true}}, {up(LCtrl, 4), up(LAlt, 0)}},
        {"an Alt let go before", false, {{LAlt, true}, {LAlt, false}}, {}},
        {"Shift alone", false, {{LShift, true}}, {up(LShift, 0)}},
        {"a Mac host, where a lone Option does nothing", true, {{LAlt, true}}, {up(LAlt, 0)}},
    };
    for (const auto& c : cases) {
        KeyState state;
        key_state_reset(state, c.mac_host, KeyMapping::Shortcuts);
        play(state, c.held);
        EXPECT_EQ(key_state_release_all(state), c.released) << c.what;
        // The inserted Ctrl must leave no trace in the record of what the host holds.
        EXPECT_EQ(state.host_modifiers, 0) << c.what;
        // A lone Alt pressed afterwards and let go in the window is the user's own tap.
        EXPECT_EQ(play(state, {{LAlt, true}, {LAlt, false}}), (std::vector{down(LAlt, 4), up(LAlt, 0)})) << c.what;
    }
}

TEST(KeyState, ReleasingEverythingReleasesTheTranslatedKeyAndEndsTheTranslation) {
    KeyState state;
    key_state_reset(state, true, KeyMapping::Shortcuts);
    // The host now holds Command and Q while the user holds Alt and F4, so the releases must
    // follow what was sent.
    play(state, {{LAlt, true}, {F4, true}});
    EXPECT_EQ(key_state_release_all(state), (std::vector{up(Q, 8), up(LGui, 0)}));
    EXPECT_FALSE(state.translation);
}

TEST(KeyState, ChordKeysAreForgottenWhenEverythingIsReleased) {
    KeyState state;
    key_state_reset(state, false, KeyMapping::Shortcuts);
    play(state, {{LCtrl, true}, {LAlt, true}, {D, true}});
    // This also drops D from chord_keys. If D stayed there, its next press would pass for a repeat
    // of the window shortcut and send nothing.
    key_state_release_all(state);
    // D counts as a fresh key again.
    EXPECT_EQ(play(state, {{D, true}}), std::vector{down(D, 0)});
}

TEST(KeyState, SyncBringsTheHostsModifiersInLine) {
    KeyState state;
    key_state_reset(state, true, KeyMapping::Shortcuts);
    // Set directly, so no key event has told the host anything yet. client_modifiers has one bit
    // per key, at usage minus 0xE0: 0x01 is left Ctrl and 0x10 right Ctrl.
    state.client_modifiers = 0x11;  // both Ctrl keys
    EXPECT_EQ(key_state_sync_modifiers(state), (std::vector{down(LGui, 8), down(RGui, 8)}));
    EXPECT_EQ(key_state_modifier_bits(state), 8u);
    state.client_modifiers = 0x02;  // left Shift
    // Releases come before presses. Left Command goes up with 8 because the right one still holds,
    // the right one leaves 0, and Shift goes down last.
    EXPECT_EQ(key_state_sync_modifiers(state), (std::vector{up(LGui, 8), up(RGui, 0), down(LShift, 1)}));
    EXPECT_TRUE(key_state_sync_modifiers(state).empty());
}

TEST(KeyState, TheSystemKeyIsTheSearchOnAMacAndTheWindowsKeyElsewhere) {
    KeyState mac;
    key_state_reset(mac, true, KeyMapping::Shortcuts);
    play(mac, {{LCtrl, true}});  // the host holds left Command
    // The tap is sent in full even though left Command is already down, and it ends with Command
    // up and a sum of 0.
    EXPECT_EQ(key_state_tap_system_key(mac), (std::vector{down(LGui, 8), down(Space, 8), up(Space, 8), up(LGui, 0)}));

    KeyState windows;
    key_state_reset(windows, false, KeyMapping::Shortcuts);
    EXPECT_EQ(key_state_tap_system_key(windows), (std::vector{down(LGui, 8), up(LGui, 0)}));
}

TEST(KeyState, AResetForgetsEverythingWithoutTellingTheHost) {
    // Not reset first, so the defaults apply, among them a mac_host of true; the reset below then
    // has something to change.
    KeyState state;
    play(state, {{LCtrl, true}, {A, true}});
    EXPECT_TRUE(state.mac_host);
    // A reset clears only the client's record. Releases the host still needs have to be taken from
    // key_state_release_all before, as it builds them from that record.
    key_state_reset(state, false, KeyMapping::Literal);
    EXPECT_EQ(state.host_modifiers, 0);
    EXPECT_TRUE(state.held_keys.empty());
    EXPECT_FALSE(state.mac_host);
    EXPECT_EQ(state.key_mapping, KeyMapping::Literal);
}

// The argument has the left keys in its low four bits and the right keys in its high four, each in
// the order Ctrl, Shift, Alt, Gui. The result has Shift as 1 and Ctrl as 2, so 0x01 gives 2 and
// 0x02 gives 1.
TEST(KeyStateModifierSummary, FoldsTheSidesTogether) {
    EXPECT_EQ(modifier_summary(0x01), 2u);
    EXPECT_EQ(modifier_summary(0x02), 1u);
    EXPECT_EQ(modifier_summary(0x03), 3u);
    EXPECT_EQ(modifier_summary(0x40), 4u);
    EXPECT_EQ(modifier_summary(0x80), 8u);
    EXPECT_EQ(modifier_summary(0xFF), 15u);
}

TEST(KeyStateScancodeToUsage, MapsTheHooksScanCodes) {
    struct Case {
        std::uint16_t scancode;
        bool extended;
        std::optional<std::uint16_t> usage;
    };
    // The flag tells apart keys that share a scan code: 0x1D is left Ctrl without it and right
    // Ctrl with it. A code with the prefix still inside, 0xE01D, maps to nothing, so the caller
    // has to pass the low byte and the flag separately.
    const Case cases[] = {
        {0x1D, false, 0xE0}, {0x1D, true, 0xE4},  {0x54, false, std::nullopt}, {0x01, false, 0x29},
        {0x02, false, 0x1E}, {0x0B, false, 0x27}, {0x10, false, 0x14},         {0x19, false, 0x13},
        {0x1E, false, 0x04}, {0x26, false, 0x0F}, {0x2C, false, 0x1D},         {0x32, false, 0x10},
        {0x3B, false, 0x3A}, {0x44, false, 0x43}, {0x47, false, 0x5F},         {0x53, false, 0x63},
        {0x57, false, 0x44}, {0x58, false, 0x45}, {0x64, false, 0x68},         {0x6E, false, 0x72},
        {0x6F, false, std::nullopt}, {0x76, false, 0x73}, {0x7D, false, 0x89}, {0x7E, false, std::nullopt},
        {0x1C, true, 0x58},  {0x35, true, 0x54},  {0x37, true, 0x46},          {0x38, true, 0xE6},
        {0x45, true, 0x53},  {0x48, true, 0x52},  {0x53, true, 0x4C},          {0x5B, true, 0xE3},
        {0x5C, true, 0xE7},  {0x5D, true, 0x65},  {0x10, true, std::nullopt},  {0x00, false, std::nullopt},
        {0x80, false, std::nullopt}, {0xE01D, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scancode_to_usage(c.scancode, c.extended), c.usage) << std::hex << c.scancode << " " << c.extended;
    }
}

TEST(KeyStateScancodeToUsage, EveryUsageIsAKeyboardUsage) {
    int mapped = 0;
    // The counter needs more than 8 bits, since a byte would wrap after 0xFF and never reach
    // 0x100.
    for (std::uint16_t code = 0; code < 0x100; ++code) {
        for (const bool extended : {false, true}) {
            const auto usage = scancode_to_usage(code, extended);
            if (!usage) continue;
            ++mapped;
            // Ordinary keys must lie in 0x04 to 0x8B and the eight modifiers in 0xE0 to 0xE7; a
            // usage of 0 or one between the two ranges fails.
            EXPECT_TRUE((*usage >= 0x04 && *usage <= 0x8B) || (*usage >= 0xE0 && *usage <= 0xE7)) << code;
        }
    }
    // 103 codes without the flag and 19 with it.
    EXPECT_EQ(mapped, 122);
}

}  // namespace
}  // namespace corvane::client

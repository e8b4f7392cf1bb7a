// Which key presses the window takes, fed the X events of focus changes, key maps and keys as the
// server sends them: auto-repeats of keys that went down while another window (or another
// client's grab) had the keyboard are not the window's, and a modifier held there is the window's
// from the first press in it that uses it.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

#include "linux/keys_down_elsewhere.hpp"

namespace corvane::platform {
namespace {

// Keycodes of Z, X, B and Q, and of the modifier keys by their place (X keycodes are evdev codes
// plus 8, whatever the layout).
constexpr unsigned kFocusKeyZ = 52;
constexpr unsigned kFocusKeyX = 53;
constexpr unsigned kFocusKeyB = 56;
constexpr unsigned kFocusKeyQ = 24;
// These seven keycodes rise in the order they are declared, and the order matters: a press hands
// over held modifiers lowest keycode first, so an expected list has to be written 37, 50, 62, 64,
// 105, 108, skipping the keys that are not held.
constexpr unsigned kLeftCtrl = 37;
constexpr unsigned kLeftShift = 50;
constexpr unsigned kRightShift = 62;
constexpr unsigned kLeftAlt = 64;
constexpr unsigned kRightCtrl = 105;
// The right Alt key: AltGr (ISO_Level3_Shift) on a German layout.
constexpr unsigned kRightAlt = 108;
// The Super keys get a different rule from the modifiers above: held elsewhere, they are not
// handed over with the next press, and their own repeats stay dropped even after another key has
// been typed.
constexpr unsigned kLeftSuper = 133;
constexpr unsigned kRightSuper = 134;

// Both focus-out steps end in the same call and differ in its argument. After a plain FocusOut a
// key still held counts as down elsewhere at the next focus, while after FocusOutForGrab a key the
// window already had remains its own.
enum class FocusKeyOp { FocusIn, KeyMap, FocusOut, FocusOutForGrab, Press, ButtonPress, Release };

// Steps are written as positional aggregates, so the defaults carry meaning: a Press with just a
// key expects it to be taken with no modifier before it. A ButtonPress has to spell out an empty
// key list and a `true` that nothing checks, to reach the modifier list in fourth place.
struct FocusKeyStep {
    FocusKeyOp op;
    // The key pressed or released, or the keys down in the key map.
    std::vector<unsigned> keys{};
    // For a press: whether the window takes it.
    bool taken = true;
    // For a key's or a button's press: the modifier keys the window takes as pressed before it.
    std::vector<unsigned> modifiers_first{};
};

// Packs keycodes into the X key map layout, one bit per keycode with the lowest bit of each byte
// first. Keycodes must be below 256, or the index runs past the 32 bytes.
std::array<unsigned char, 32> focus_key_map_of(const std::vector<unsigned>& keys) {
    // The braces zero the map, so an empty key list means no key is down.
    std::array<unsigned char, 32> map{};
    // Keycode 52 sets bit 4 of byte 6 and keycode 53 sets bit 5 of the same byte; OR-ing keeps
    // both, giving 0x30.
    for (const unsigned keycode : keys) map[keycode / 8] |= static_cast<unsigned char>(1u << (keycode % 8));
    return map;
}

struct FocusKeyCase {
    const char* what;
    std::vector<FocusKeyStep> steps;
};

// Plays each case's steps in order and compares what the presses return. Focus, key map and
// release steps check nothing themselves; their effect shows in a later press.
void run_focus_key_cases(std::span<const FocusKeyCase> cases) {
    using enum FocusKeyOp;
    for (const FocusKeyCase& c : cases) {
        // A new tracker per case, so no held key leaks from one case into the next and a case
        // without FocusIn really starts unfocused.
        KeysDownElsewhere keys;
        // Counts from zero and includes the steps that check nothing, so a reported step number is
        // the position in the case's list.
        int index = 0;
        for (const FocusKeyStep& step : c.steps) {
            switch (step.op) {
                case FocusIn: keys.focus_in(); break;
                case KeyMap: keys.key_map(focus_key_map_of(step.keys)); break;
                case FocusOut: keys.focus_out(false); break;
                case FocusOutForGrab: keys.focus_out(true); break;
                case Press: {
                    // Press and Release read the first key without a check, so such a step must
                    // name one; further keys would be ignored.
                    const auto press = keys.take_press(step.keys[0]);
                    EXPECT_EQ(press.taken, step.taken) << c.what << ", step " << index;
                    // Compared for dropped presses too: a dropped repeat must not hand over a
                    // modifier.
                    EXPECT_EQ(press.modifiers_first, step.modifiers_first) << c.what << ", step " << index;
                    break;
                }
                case ButtonPress:
                    EXPECT_EQ(keys.take_button_press(), step.modifiers_first) << c.what << ", step " << index;
                    break;
                case Release: keys.release(step.keys[0]); break;
            }
            ++index;
        }
    }
}

// The two grab-related outcomes depend on who saw the key go down. With Z pressed in the window
// and X not, a map listing both after the grab leaves Z's repeat taken and X's dropped.
TEST(KeysDownElsewhere, OnlyRepeatsOfKeysThatWentDownElsewhereAreDropped) {
    using enum FocusKeyOp;
    const FocusKeyCase cases[] = {
        {"a key down as the focus came repeats into nothing until it is let go",
         {{FocusIn}, {KeyMap, {kFocusKeyZ}}, {Press, {kFocusKeyZ}, false}, {Press, {kFocusKeyZ}, false},
          {Press, {kFocusKeyX}, true}, {Release, {kFocusKeyZ}}, {Press, {kFocusKeyZ}, true}}},
        {"a key let go before it repeated is the window's at its next press",
         {{FocusIn}, {KeyMap, {kFocusKeyZ}}, {Release, {kFocusKeyZ}}, {Press, {kFocusKeyZ}, true}}},
        {"the key map that comes as the pointer enters says nothing",
         {{KeyMap, {kFocusKeyZ}}, {Press, {kFocusKeyZ}, true}}},
        {"a key the window saw go down repeats on through another client's grab",
         {{FocusIn}, {KeyMap, {}}, {Press, {kFocusKeyZ}, true}, {FocusOutForGrab}, {FocusIn},
          {KeyMap, {kFocusKeyZ, kFocusKeyX}}, {Press, {kFocusKeyZ}, true}, {Press, {kFocusKeyX}, false}}},
        {"a key the window let go as it lost the focus is elsewhere when the focus comes back",
         {{FocusIn}, {KeyMap, {}}, {Press, {kFocusKeyZ}, true}, {FocusOut}, {FocusIn},
          {KeyMap, {kFocusKeyZ}}, {Press, {kFocusKeyZ}, false}}},
        {"losing the focus forgets the keys down elsewhere",
         {{FocusIn}, {KeyMap, {kFocusKeyZ}}, {FocusOut}, {Press, {kFocusKeyZ}, true}}},
        {"a key pressed after the focus left, while the keyboard grab still read the keys, went down "
         "elsewhere: held as the focus comes back, it repeats into nothing",
         {{FocusIn}, {KeyMap, {}}, {FocusOut}, {Press, {kFocusKeyZ}, true}, {FocusIn}, {KeyMap, {kFocusKeyZ}},
          {Press, {kFocusKeyZ}, false}}},
    };
    run_focus_key_cases(cases);
}

// A held modifier is handed over once. With Shift held, B returns {50} and the X after it returns
// an empty list. Pressing another modifier does not trigger the handover: Ctrl returns nothing,
// and the B that follows still brings Shift.
TEST(KeysDownElsewhere, AModifierHeldElsewhereIsTheWindowsFromThePressThatUsesIt) {
    using enum FocusKeyOp;
    const FocusKeyCase cases[] = {
        {"Shift held as the focus came goes down with the first key typed, and only then",
         {{FocusIn}, {KeyMap, {kLeftShift}}, {Press, {kFocusKeyB}, true, {kLeftShift}}, {Press, {kFocusKeyX}, true},
          {Release, {kLeftShift}}, {Press, {kFocusKeyB}, true}}},
        {"the right Shift, both Ctrls and the left Alt, lowest keycode first",
         {{FocusIn}, {KeyMap, {kRightShift, kRightCtrl, kLeftCtrl, kLeftAlt}},
          {Press, {kFocusKeyB}, true, {kLeftCtrl, kRightShift, kLeftAlt, kRightCtrl}}}},
        {"AltGr on a German layout is the right Alt key's place",
         {{FocusIn}, {KeyMap, {kRightAlt}}, {Press, {kFocusKeyQ}, true, {kRightAlt}}}},
        {"a button pressed in the window uses the modifiers too",
         {{FocusIn}, {KeyMap, {kLeftCtrl}}, {ButtonPress, {}, true, {kLeftCtrl}}, {Press, {kFocusKeyB}, true}}},
        {"a modifier let go before any key is used is never the window's",
         {{FocusIn}, {KeyMap, {kLeftAlt}}, {Release, {kLeftAlt}}, {Press, {kFocusKeyB}, true}}},
        {"a modifier's repeat before it is used is dropped, and after it is the window's",
         {{FocusIn}, {KeyMap, {kLeftShift}}, {Press, {kLeftShift}, false}, {Press, {kFocusKeyB}, true, {kLeftShift}},
          {Press, {kLeftShift}, true}}},
        {"a modifier pressed in the window uses none held elsewhere",
         {{FocusIn}, {KeyMap, {kLeftShift}}, {Press, {kLeftCtrl}, true}, {Press, {kFocusKeyB}, true, {kLeftShift}}}},
        {"the Super keys stay elsewhere",
         {{FocusIn}, {KeyMap, {kLeftSuper, kRightSuper}}, {Press, {kFocusKeyB}, true}, {Press, {kLeftSuper}, false}}},
        {"a plain key held elsewhere is no modifier: its repeats use nothing and stay dropped",
         {{FocusIn}, {KeyMap, {kFocusKeyZ, kLeftShift}}, {Press, {kFocusKeyZ}, false},
          {Press, {kFocusKeyB}, true, {kLeftShift}}, {Press, {kFocusKeyZ}, false}}},
        {"a modifier used and held as the focus leaves is elsewhere again at the next focus",
         {{FocusIn}, {KeyMap, {kLeftShift}}, {Press, {kFocusKeyB}, true, {kLeftShift}}, {FocusOut}, {FocusIn},
          {KeyMap, {kLeftShift}}, {Press, {kFocusKeyB}, true, {kLeftShift}}}},
        {"a modifier used stays the window's through another client's grab",
         {{FocusIn}, {KeyMap, {kLeftShift}}, {Press, {kFocusKeyB}, true, {kLeftShift}}, {FocusOutForGrab}, {FocusIn},
          {KeyMap, {kLeftShift}}, {Press, {kFocusKeyX}, true}}},
        {"a modifier pressed after the focus left, while the keyboard grab still read the keys, is held "
         "elsewhere as the focus comes back",
         {{FocusIn}, {KeyMap, {}}, {FocusOut}, {Press, {kRightShift}, true}, {FocusIn}, {KeyMap, {kRightShift}},
          {Press, {kFocusKeyB}, true, {kRightShift}}}},
        {"a modifier let go elsewhere while the window lacked the focus is not down at the next",
         {{FocusIn}, {KeyMap, {kLeftShift}}, {FocusOut}, {FocusIn}, {KeyMap, {}}, {Press, {kFocusKeyB}, true}}},
        {"the key map that comes as the pointer enters gives no modifier",
         {{KeyMap, {kLeftShift}}, {Press, {kFocusKeyB}, true}}},
    };
    run_focus_key_cases(cases);
}

}  // namespace
}  // namespace corvane::platform

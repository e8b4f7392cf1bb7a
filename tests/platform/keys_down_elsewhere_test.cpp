// Which key presses the window takes, fed the X events of focus changes, key maps and keys as the
// server sends them: auto-repeats of keys that went down while another window (or another
// client's grab) had the keyboard are not the window's.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "linux/keys_down_elsewhere.hpp"

namespace corvane::platform {
namespace {

// Keycodes of Z and X.
constexpr unsigned kFocusKeyZ = 52;
constexpr unsigned kFocusKeyX = 53;

enum class FocusKeyOp { FocusIn, KeyMap, FocusOut, FocusOutForGrab, Press, Release };

struct FocusKeyStep {
    FocusKeyOp op;
    // The key pressed or released, or the keys down in the key map.
    std::vector<unsigned> keys{};
    // For a press: whether the window takes it.
    bool taken = true;
};

std::array<unsigned char, 32> focus_key_map_of(const std::vector<unsigned>& keys) {
    std::array<unsigned char, 32> map{};
    for (const unsigned keycode : keys) map[keycode / 8] |= static_cast<unsigned char>(1u << (keycode % 8));
    return map;
}

TEST(KeysDownElsewhere, OnlyRepeatsOfKeysThatWentDownElsewhereAreDropped) {
    struct Case {
        const char* what;
        std::vector<FocusKeyStep> steps;
    };
    using enum FocusKeyOp;
    const Case cases[] = {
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
    };
    for (const Case& c : cases) {
        KeysDownElsewhere keys;
        int index = 0;
        for (const FocusKeyStep& step : c.steps) {
            switch (step.op) {
                case FocusIn: keys.focus_in(); break;
                case KeyMap: keys.key_map(focus_key_map_of(step.keys)); break;
                case FocusOut: keys.focus_out(false); break;
                case FocusOutForGrab: keys.focus_out(true); break;
                case Press: EXPECT_EQ(keys.take_press(step.keys[0]), step.taken) << c.what << ", step " << index; break;
                case Release: keys.release(step.keys[0]); break;
            }
            ++index;
        }
    }
}

}  // namespace
}  // namespace corvane::platform

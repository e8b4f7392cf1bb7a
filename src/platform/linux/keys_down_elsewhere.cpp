#include "linux/keys_down_elsewhere.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "linux/scan_code_keys.hpp"

namespace corvane::platform {

namespace {

struct ModifierPlace {
    std::uint16_t scan_code;
    bool extended;
    // Whether the window takes it from elsewhere once a press uses it.
    bool state;
};

// The modifier keys by their place, whatever the layout prints on them: the right Alt key is
// AltGr (ISO_Level3_Shift) on a German layout and the window holds it as AltGr there, as GLFW
// names keys by their place too.
constexpr std::array kModifierPlaces{
    ModifierPlace{0x1D, false, true},  // left Ctrl
    ModifierPlace{0x2A, false, true},  // left Shift
    ModifierPlace{0x36, false, true},  // right Shift
    ModifierPlace{0x38, false, true},  // left Alt
    ModifierPlace{0x1D, true, true},   // right Ctrl
    ModifierPlace{0x38, true, true},   // right Alt, AltGr
    ModifierPlace{0x5B, true, false},  // left Windows key (Super)
    ModifierPlace{0x5C, true, false},  // right Windows key (Super)
};

const ModifierPlace* modifier_place(unsigned keycode) {
    const auto key = key_of_x_keycode(keycode);
    if (!key) return nullptr;
    const auto found = std::ranges::find_if(kModifierPlaces, [&](const ModifierPlace& place) {
        return place.scan_code == key->scan_code && place.extended == key->extended;
    });
    return found == kModifierPlaces.end() ? nullptr : &*found;
}

}  // namespace

void KeysDownElsewhere::focus_in() {
    focused_ = true;
    key_map_due_ = true;
}

void KeysDownElsewhere::key_map(std::span<const unsigned char, 32> keys) {
    // The key map that comes as the pointer enters says nothing of where keys went down.
    if (!std::exchange(key_map_due_, false)) return;
    elsewhere_.reset();
    for (std::size_t keycode = 0; keycode < kKeycodes; ++keycode) {
        if ((keys[keycode / 8] >> (keycode % 8)) & 1u) elsewhere_.set(keycode);
    }
    elsewhere_ &= ~seen_down_;
}

void KeysDownElsewhere::focus_out(bool grab_change) {
    key_map_due_ = false;
    if (grab_change) return;
    focused_ = false;
    seen_down_.reset();
    elsewhere_.reset();
}

KeysDownElsewhere::Press KeysDownElsewhere::take_press(unsigned keycode) {
    if (keycode >= kKeycodes) return {};
    if (elsewhere_.test(keycode)) return {.taken = false};
    // A press after the focus left is not the window's. The keyboard grab reads keys until the
    // window, told of the loss, lets go of the keyboard; a key pressed meanwhile went down where
    // the focus is now, and is down elsewhere should the focus come back while it is held.
    if (!focused_) return {};
    seen_down_.set(keycode);
    // A modifier's own press uses none of the others: Ctrl pressed while Shift is down elsewhere
    // may still be the start of a shortcut of the desktop's.
    if (modifier_place(keycode)) return {};
    return {.modifiers_first = take_modifiers_down_elsewhere()};
}

std::vector<unsigned> KeysDownElsewhere::take_button_press() { return take_modifiers_down_elsewhere(); }

void KeysDownElsewhere::release(unsigned keycode) {
    if (keycode >= kKeycodes) return;
    seen_down_.reset(keycode);
    elsewhere_.reset(keycode);
}

std::vector<unsigned> KeysDownElsewhere::take_modifiers_down_elsewhere() {
    std::vector<unsigned> taken;
    if (elsewhere_.none()) return taken;
    for (unsigned keycode = 0; keycode < kKeycodes; ++keycode) {
        if (!elsewhere_.test(keycode)) continue;
        const ModifierPlace* place = modifier_place(keycode);
        if (!place || !place->state) continue;
        elsewhere_.reset(keycode);
        seen_down_.set(keycode);
        taken.push_back(keycode);
    }
    return taken;
}

}  // namespace corvane::platform

#include "linux/keys_down_elsewhere.hpp"

#include <utility>

namespace corvane::platform {

void KeysDownElsewhere::focus_in() { key_map_due_ = true; }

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
    seen_down_.reset();
    elsewhere_.reset();
}

bool KeysDownElsewhere::take_press(unsigned keycode) {
    if (keycode >= kKeycodes) return true;
    if (elsewhere_.test(keycode)) return false;
    seen_down_.set(keycode);
    return true;
}

void KeysDownElsewhere::release(unsigned keycode) {
    if (keycode >= kKeycodes) return;
    seen_down_.reset(keycode);
    elsewhere_.reset(keycode);
}

}  // namespace corvane::platform

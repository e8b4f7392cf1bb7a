#include "linux/x11_unicode_keys.hpp"

#include <algorithm>

#include "linux/x11_connection.hpp"

#include <X11/Xlib.h>

namespace corvane::platform::x11 {

std::uint32_t unicode_keysym(char32_t character) {
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
    return 0x01000000u | static_cast<std::uint32_t>(character);
}

UnicodeKeys UnicodeKeys::find_spare(::Display* display, const std::vector<std::uint32_t>& reserved) {
    UnicodeKeys keys;
    int lowest = 0;
    int highest = 0;
    XDisplayKeycodes(display, &lowest, &highest);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(lowest), highest - lowest + 1, &per_keycode);
    if (!map) return keys;
    for (int keycode = lowest; keycode <= highest; ++keycode) {
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(keycode - lowest) * per_keycode;
        const bool empty = std::all_of(syms, syms + per_keycode, [](KeySym sym) { return sym == NoSymbol; });
        if (empty && std::ranges::find(reserved, static_cast<std::uint32_t>(keycode)) == reserved.end()) {
            keys.keys_.push_back(Lent{.keycode = static_cast<std::uint32_t>(keycode)});
        }
    }
    XFree(map);
    return keys;
}

std::optional<std::uint32_t> UnicodeKeys::key_for(::Display* display, char32_t character) {
    if (keys_.empty()) return std::nullopt;
    ++uses_;
    const auto lent = std::ranges::find(keys_, std::optional(character), &Lent::character);
    if (lent != keys_.end()) {
        lent->last_use = uses_;
        return lent->keycode;
    }
    auto& oldest = *std::ranges::min_element(keys_, {}, &Lent::last_use);
    // Both levels carry the character, so a Shift the client holds does not change it.
    KeySym syms[2] = {unicode_keysym(character), unicode_keysym(character)};
    ErrorTrap trap(display);
    XChangeKeyboardMapping(display, static_cast<int>(oldest.keycode), 2, syms, 1);
    if (trap.error()) {
        oldest.character.reset();
        return std::nullopt;
    }
    oldest.character = character;
    oldest.last_use = uses_;
    return oldest.keycode;
}

}  // namespace corvane::platform::x11

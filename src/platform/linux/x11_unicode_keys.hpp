#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct _XDisplay;

// Typing any character on X whatever the keyboard layout: a keycode the layout leaves empty is
// lent to the character (its keysym set on it) and pressed. Characters keep their keycode while
// it is not needed for another, so repeated characters cost no new mapping, and a client reading
// the mapping a little later still finds each recent character where it was typed.
namespace corvane::platform::x11 {

class UnicodeKeys {
public:
    // The keycodes no keysym is on, other than those in `reserved` (keys typed by scan code).
    static UnicodeKeys find_spare(::_XDisplay* display, const std::vector<std::uint32_t>& reserved);

    // The keycode that types `character`, mapping one when needed; none when there is no spare
    // keycode or the server refuses the mapping.
    std::optional<std::uint32_t> key_for(::_XDisplay* display, char32_t character);

    std::size_t size() const { return keys_.size(); }

private:
    struct Lent {
        std::uint32_t keycode = 0;
        std::optional<char32_t> character{};
        std::uint64_t last_use = 0;
    };

    std::vector<Lent> keys_;
    std::uint64_t uses_ = 0;
};

// The keysym of a character: Latin-1's printable characters are their own keysyms, every other
// one is 0x01000000 plus its code point.
std::uint32_t unicode_keysym(char32_t character);

}  // namespace corvane::platform::x11

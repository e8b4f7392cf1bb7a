#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct _XDisplay;

// Typing any character on X whatever the keyboard layout: a keycode the layout leaves empty is
// lent to the character (its keysym set on it) and pressed. A program reads a press through its
// own copy of the keymap, which it refreshes when the server's MappingNotify reaches it, often a
// while after the press arrived. So the characters about to be typed are mapped together before
// the first of them is pressed, the server is waited for (its notices then precede every press),
// and a keycode is lent to another character only once its last press and release are `rest`
// old, by when a program reading as it goes has looked them up. Characters keep their keycode
// while it is not needed for another, so repeated characters cost no new mapping.
namespace corvane::platform::x11 {

class UnicodeKeys {
public:
    using Clock = std::chrono::steady_clock;

    // The keycodes no keysym is on, other than those in `reserved` (keys typed by scan code).
    static UnicodeKeys find_spare(::_XDisplay* display, const std::vector<std::uint32_t>& reserved);

    struct Lending {
        std::size_t ready = 0;  // how many of the leading characters have their keycode now
        bool refused = false;   // the server refused a mapping
    };

    // Lends keycodes to the characters, in order (repeats included), as far as the free keycodes
    // go: those not wanted by an earlier character of the list, not held down, and whose last use
    // is at least `rest` before `now`. Every mapping is made before it returns and the server has
    // carried them out.
    Lending lend(::_XDisplay* display, std::span<const char32_t> characters, Clock::time_point now,
                 Clock::duration rest);

    // The earliest moment after `now` at which a keycode used lately will have rested for `rest`;
    // none when every keycode has rested already (or is held).
    std::optional<Clock::time_point> next_rested(Clock::time_point now, Clock::duration rest) const;

    // The keycode lent to the character, if any.
    std::optional<std::uint32_t> keycode_of(char32_t character) const;

    // Whether the lent keycode is pressed and not released.
    bool held(std::uint32_t keycode) const;

    // A press or release of a lent keycode at `now`.
    void pressed(std::uint32_t keycode, Clock::time_point now);
    void released(std::uint32_t keycode, Clock::time_point now);

    std::size_t size() const { return keys_.size(); }

private:
    struct Lent {
        std::uint32_t keycode = 0;
        std::optional<char32_t> character{};
        std::optional<Clock::time_point> last_use{};
        bool held = false;
    };

    // A keycode to lend to a character of `characters` that `placed` (the characters given a
    // keycode so far) does not hold; null when none is free now.
    Lent* free_key(std::span<const char32_t> characters, std::span<const char32_t> placed, Clock::time_point now,
                   Clock::duration rest);

    std::vector<Lent> keys_;
};

// The keysym of a character: Latin-1's printable characters are their own keysyms, every other
// one is 0x01000000 plus its code point.
std::uint32_t unicode_keysym(char32_t character);

}  // namespace corvane::platform::x11

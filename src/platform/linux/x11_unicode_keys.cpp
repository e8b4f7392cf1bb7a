/*
 * Types characters the keyboard layout may lack by lending them keycodes that carry no symbol. The
 * spare keycodes are gathered once; lending then maps characters onto them at the server, and the
 * caller looks up each character's keycode to press it. Presses and releases have to be reported
 * back, since the hold and the time of last use decide when a keycode may be given another
 * character.
 */
#include "linux/x11_unicode_keys.hpp"

#include <algorithm>

#include "linux/x11_connection.hpp"

#include <X11/Xlib.h>

namespace corvane::platform::x11 {

// Printable Latin-1 characters are their own keysyms, so U+00E9 gives 0xE9. Others are the code
// point with 0x01000000 set: U+20AC gives 0x010020AC.
std::uint32_t unicode_keysym(char32_t character) {
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
    return 0x01000000u | static_cast<std::uint32_t>(character);
}

// Without a keyboard mapping the result has no keycodes, and lend() then reports nothing ready for
// any text.
UnicodeKeys UnicodeKeys::find_spare(::Display* display, const std::vector<std::uint32_t>& reserved) {
    UnicodeKeys keys;
    int lowest = 0;
    int highest = 0;
    XDisplayKeycodes(display, &lowest, &highest);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(lowest), highest - lowest + 1, &per_keycode);
    if (!map) return keys;
    for (int keycode = lowest; keycode <= highest; ++keycode) {
        // The map is one flat array with a row for each keycode: with a lowest keycode of 8 and 7
        // symbols a row, keycode 10 starts at index 14.
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(keycode - lowest) * per_keycode;
        const bool empty = std::all_of(syms, syms + per_keycode, [](KeySym sym) { return sym == NoSymbol; });
        if (empty && std::ranges::find(reserved, static_cast<std::uint32_t>(keycode)) == reserved.end()) {
            keys.keys_.push_back(Lent{.keycode = static_cast<std::uint32_t>(keycode)});
        }
    }
    XFree(map);
    return keys;
}

// Gives null when every keycode is held, still resting, or carries a character already placed in
// this call.
UnicodeKeys::Lent* UnicodeKeys::free_key(std::span<const char32_t> characters, std::span<const char32_t> placed,
                                         Clock::time_point now, Clock::duration rest) {
    const auto contains = [](std::span<const char32_t> list, char32_t character) {
        return std::ranges::find(list, character) != list.end();
    };
    // The free keycode used longest ago, one never used first; a keycode whose character comes
    // later in the list keeps it while another is free.
    Lent* free = nullptr;
    bool free_wanted_later = false;
    for (Lent& key : keys_) {
        const bool rested = !key.last_use || now - *key.last_use >= rest;
        if (key.held || !rested || (key.character && contains(placed, *key.character))) continue;
        const bool wanted_later = key.character && contains(characters, *key.character);
        // A keycode never used counts as the earliest possible time. The comparison is strict, so
        // the first of equals stays chosen.
        const bool older = !free || key.last_use.value_or(Clock::time_point::min()) <
                                        free->last_use.value_or(Clock::time_point::min());
        // Being wanted later outweighs age: a newer keycode whose character is not in the list
        // replaces an older one whose character is.
        if (!free || (free_wanted_later && !wanted_later) || (free_wanted_later == wanted_later && older)) {
            free = &key;
            free_wanted_later = wanted_later;
        }
    }
    return free;
}

// Ready counts the leading characters that can be typed now. For "aba" with one free keycode and
// nothing lent, "a" is placed, "b" finds none and ready is 1; with two free keycodes it is 3.
UnicodeKeys::Lending UnicodeKeys::lend(::Display* display, std::span<const char32_t> characters,
                                       Clock::time_point now, Clock::duration rest) {
    std::vector<char32_t> wanted;     // the characters placed so far, each once
    std::vector<Lent*> newly_lent;
    std::size_t ready = 0;
    for (const char32_t character : characters) {
        if (std::ranges::find(wanted, character) != wanted.end()) {
            ++ready;
            continue;
        }
        // A character lent earlier keeps its keycode and needs no rest, as its mapping does not
        // change.
        const auto lent = std::ranges::find(keys_, std::optional(character), &Lent::character);
        if (lent == keys_.end()) {
            Lent* free = free_key(characters, wanted, now, rest);
            // Stopping at the first character without a keycode keeps the text in order; the
            // caller can try the remainder later.
            if (!free) break;
            free->character = character;
            newly_lent.push_back(free);
        }
        wanted.push_back(character);
        ++ready;
    }
    // With no new mapping there is nothing to send or wait for.
    if (newly_lent.empty()) return {.ready = ready};

    ErrorTrap trap(display);
    for (const Lent* key : newly_lent) {
        // Both levels carry the character, so a Shift the client holds does not change it.
        KeySym syms[2] = {unicode_keysym(*key->character), unicode_keysym(*key->character)};
        XChangeKeyboardMapping(display, static_cast<int>(key->keycode), 2, syms, 1);
    }
    // Waits for the server: its MappingNotify events are then on their way to every program
    // before any of these characters is pressed.
    if (trap.error()) {
        // The error does not tell which change failed, so all the new keycodes give up their
        // characters, and a later call maps them afresh.
        for (Lent* key : newly_lent) key->character.reset();
        return {.ready = 0, .refused = true};
    }
    return {.ready = ready};
}

// The earliest moment a resting keycode becomes free: last used at 100 ms with a rest of 50 ms, it
// gives 150 ms. Held keycodes are left out, their rest starting only at release; nothing is
// returned when none is resting.
std::optional<UnicodeKeys::Clock::time_point> UnicodeKeys::next_rested(Clock::time_point now,
                                                                        Clock::duration rest) const {
    std::optional<Clock::time_point> earliest;
    for (const Lent& key : keys_) {
        if (!key.last_use || key.held || now - *key.last_use >= rest) continue;
        const auto rested = *key.last_use + rest;
        if (!earliest || rested < *earliest) earliest = rested;
    }
    return earliest;
}

std::optional<std::uint32_t> UnicodeKeys::keycode_of(char32_t character) const {
    const auto lent = std::ranges::find(keys_, std::optional(character), &Lent::character);
    if (lent == keys_.end()) return std::nullopt;
    return lent->keycode;
}

bool UnicodeKeys::held(std::uint32_t keycode) const {
    const auto lent = std::ranges::find(keys_, keycode, &Lent::keycode);
    return lent != keys_.end() && lent->held;
}

// Keycodes that are not among the spare ones are ignored, here and in released().
void UnicodeKeys::pressed(std::uint32_t keycode, Clock::time_point now) {
    const auto lent = std::ranges::find(keys_, keycode, &Lent::keycode);
    if (lent == keys_.end()) return;
    lent->held = true;
    lent->last_use = now;
}

// The rest is counted anew from the release, however long the key was down.
void UnicodeKeys::released(std::uint32_t keycode, Clock::time_point now) {
    const auto lent = std::ranges::find(keys_, keycode, &Lent::keycode);
    if (lent == keys_.end()) return;
    lent->held = false;
    lent->last_use = now;
}

}  // namespace corvane::platform::x11

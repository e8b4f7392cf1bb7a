#pragma once

#include <bitset>
#include <span>

// Which key presses the window takes. X gives a window that gets the keyboard no press of the
// keys already down, only their auto-repeats from then on, each a press like any other: a key held
// in another program as the window got the keyboard would type into the host from there. The
// server's key map at the focus says which keys are down; those the window did not see go down are
// down elsewhere until they are let go, and their presses are not the window's. X keycodes
// throughout; no X calls (the window's X side feeds the events in the order the server sent them).
namespace corvane::platform {

class KeysDownElsewhere {
public:
    // The window got the keyboard focus; the server's key map of that moment follows.
    void focus_in();
    // The key map the server sends after each focus (and after the pointer enters): 32 bytes, a
    // bit a keycode.
    void key_map(std::span<const unsigned char, 32> keys);
    // The window lost the focus. A loss that comes with a grab starting or ending (`grab_change`)
    // leaves the window's held keys as they were, as the window does; another makes the window
    // let them all go.
    void focus_out(bool grab_change);
    // Whether the window takes this press: false for a key that went down elsewhere and is still
    // held, whose press can only be an auto-repeat.
    bool take_press(unsigned keycode);
    void release(unsigned keycode);

private:
    static constexpr std::size_t kKeycodes = 256;
    // Keys the window saw go down and not come up.
    std::bitset<kKeycodes> seen_down_;
    std::bitset<kKeycodes> elsewhere_;
    // A focus came and its key map has not yet.
    bool key_map_due_ = false;
};

}  // namespace corvane::platform

#pragma once

#include <bitset>
#include <span>
#include <vector>

// Which key presses the window takes. X gives a window that gets the keyboard no press of the
// keys already down, only their auto-repeats from then on, each a press like any other: a key held
// in another program as the window got the keyboard would type into the host from there. The
// server's key map at the focus says which keys are down; those the window did not see go down are
// down elsewhere until they are let go, and their presses are not the window's.
// A modifier key (Shift, Ctrl, Alt, AltGr) down elsewhere is different: it is a state the keys
// typed in the window are meant with, as Shift held in another window and then b typed in this
// one is a B. Its press is still not the window's at the focus, which often comes from a shortcut
// whose modifier is still down (Alt+Tab, Ctrl+Alt and an arrow): given to the host then, a lone
// Alt would open the host's menus as it is let go. It becomes the window's with the first press in
// the window that uses it, a key's or a button's, whose modifiers it is: the window takes its press
// just before that one, and its release from then on. The Super keys reach the host only through
// the keyboard grab, which had not taken them as they went down elsewhere: they stay elsewhere.
// X keycodes throughout; no X calls (the window's X side feeds the events in the order the server
// sent them).
namespace corvane::platform {

class KeysDownElsewhere {
public:
    // What the window does with a press of a key in it.
    struct Press {
        // False for a key that went down elsewhere and is still held, whose press can only be an
        // auto-repeat.
        bool taken = true;
        // The modifier keys down elsewhere that this press uses, lowest keycode first: they are the
        // window's from now on, and it takes a press of each before this one.
        std::vector<unsigned> modifiers_first{};
    };

    // The window got the keyboard focus; the server's key map of that moment follows.
    void focus_in();
    // The key map the server sends after each focus (and after the pointer enters): 32 bytes, a
    // bit a keycode.
    void key_map(std::span<const unsigned char, 32> keys);
    // The window lost the focus. A loss that comes with a grab starting or ending (`grab_change`)
    // leaves the window's held keys as they were, as the window does; another makes the window
    // let them all go.
    void focus_out(bool grab_change);
    Press take_press(unsigned keycode);
    // A pointer button went down in the window: the modifier keys down elsewhere that it uses, as
    // for a key's press.
    std::vector<unsigned> take_button_press();
    void release(unsigned keycode);

private:
    std::vector<unsigned> take_modifiers_down_elsewhere();

    static constexpr std::size_t kKeycodes = 256;
    // Keys the window saw go down (or took as its own) and not come up.
    std::bitset<kKeycodes> seen_down_;
    std::bitset<kKeycodes> elsewhere_;
    // The window has the focus (another client's grab aside): its key presses are its own.
    bool focused_ = false;
    // A focus came and its key map has not yet.
    bool key_map_due_ = false;
};

}  // namespace corvane::platform

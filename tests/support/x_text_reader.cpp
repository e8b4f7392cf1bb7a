/*
 * Turns the key presses that reach a focused window into text. read_now and take_text both go
 * through read_pending, which appends to text_, and only take_text empties it. The moment of the
 * call matters: a press is looked up when it is read, not when it was typed, so a remapping in
 * between can change the character.
 */
#include "support/x_text_reader.hpp"
#include "support/x_input_window.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace corvane::test {
std::unique_ptr<XTextReader> XTextReader::open(const std::string& name, std::string& why) {
    const auto opened = open_input_window(name, KeyPressMask | KeyReleaseMask, "reading", why);
    if (!opened.display) return nullptr;
    // The keymap as a program holds it from its start.
    XKeysymToKeycode(opened.display, XK_space);
    XSync(opened.display, False);
    return std::unique_ptr<XTextReader>(new XTextReader(opened.display, opened.window));
}

XTextReader::~XTextReader() { XCloseDisplay(display_); }

void XTextReader::read_pending() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // X sends this event to clients without their selecting it. It is handled in queue order,
        // so the keymap is refreshed before the presses behind it are looked up.
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress) {
            char typed[32] = {};
            KeySym keysym = NoSymbol;
            const int length = XLookupString(&event.xkey, typed, sizeof typed, &keysym, nullptr);
            if (length > 0) text_.append(typed, static_cast<std::size_t>(length));
        }
    }
}

void XTextReader::read_now() { read_pending(); }

void XTextReader::leave_empty_keycodes(std::size_t keep) {
    int lowest = 0;
    int highest = 0;
    XDisplayKeycodes(display_, &lowest, &highest);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(lowest), highest - lowest + 1, &per_keycode);
    if (!map) return;
    std::size_t kept = 0;
    for (int keycode = highest; keycode >= lowest; --keycode) {
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(keycode - lowest) * per_keycode;
        const bool empty = std::all_of(syms, syms + per_keycode, [](KeySym sym) { return sym == NoSymbol; });
        // Going down from the highest keycode, the first `keep` empty ones are passed over: with
        // keep at 2 and 252, 251 and 250 empty, only 250 is filled. kept++ does not run for a
        // keycode in use, so those are not counted.
        if (!empty || kept++ < keep) continue;
        KeySym filled = XK_VoidSymbol;
        XChangeKeyboardMapping(display_, keycode, 1, &filled, 1);
    }
    XFree(map);
    XSync(display_, False);
}

std::string XTextReader::take_text() {
    read_pending();
    return std::exchange(text_, {});
}

}  // namespace corvane::test

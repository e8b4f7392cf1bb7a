/*
 * Feeds key, button and pointer input to a test's X server through XTest, and sets key repeat and
 * grabs over the same connection. The injecting calls end in XSync, so the server has handled one
 * before the next is sent. type_on_layout builds on them: for each character it finds a key and
 * level, holds the modifier that level needs, taps the key and lets the modifier go.
 */
#include "support/x_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <optional>
#include <thread>

namespace corvane::test {
namespace {

// Kept outside the class because an Xlib error handler is a plain function with no argument for
// data of the caller's; grab_key clears it before each request.
bool refused = false;

int note_refusal(Display*, XErrorEvent*) {
    refused = true;
    return 0;
}

}  // namespace

std::unique_ptr<XKeyboard> XKeyboard::open(const std::string& name, std::string& why) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        why = "the X display " + name + " could not be opened";
        return nullptr;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        why = "the X server has no XTest";
        return nullptr;
    }
    return std::unique_ptr<XKeyboard>(new XKeyboard(display));
}

XKeyboard::~XKeyboard() { XCloseDisplay(display_); }

void XKeyboard::press(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XSync(display_, False);
}

void XKeyboard::release(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    XSync(display_, False);
}

void XKeyboard::set_repeat(unsigned keycode, bool repeats) {
    XKeyboardControl control{};
    control.key = static_cast<int>(keycode);
    control.auto_repeat_mode = repeats ? AutoRepeatModeOn : AutoRepeatModeOff;
    // KBKey limits the mode to the one key in control.key; without it the change would apply to
    // the whole keyboard.
    XChangeKeyboardControl(display_, KBKey | KBAutoRepeatMode, &control);
    XSync(display_, False);
}

XKeyboard::Repeat XKeyboard::repeat_timing() {
    unsigned delay = 0;
    unsigned interval = 0;
    XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay, &interval);
    return {std::chrono::milliseconds(delay), std::chrono::milliseconds(interval)};
}

unsigned XKeyboard::keycode_of(unsigned long keysym) { return XKeysymToKeycode(display_, keysym); }

bool XKeyboard::type_on_layout(std::string_view text) {
    struct Place {
        unsigned keycode;
        int level;
    };
    // The lowest level of the first group that carries the keysym, over every keycode.
    const auto place_of = [&](KeySym keysym) -> std::optional<Place> {
        // The level is the outer loop, so a key that gives the character without a modifier is
        // found before one that needs Shift or AltGr.
        for (int level = 0; level < 3; ++level) {
            for (unsigned keycode = 8; keycode <= 255; ++keycode) {
                if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, level) == keysym) {
                    return Place{keycode, level};
                }
            }
        }
        return std::nullopt;
    };
    const unsigned shift = keycode_of(XK_Shift_L);
    for (const char c : text) {
        // Printable ASCII characters are their own keysyms.
        const auto place = place_of(static_cast<KeySym>(static_cast<unsigned char>(c)));
        // The characters before this one have been typed already when this returns false.
        if (!place) return false;
        // A character at level 1 of keycode 38, for example, goes out as Shift down, 38 down, 38
        // up, Shift up.
        if (place->level == 1) press(shift);
        if (place->level == 2) press(kRightAlt);
        tap(place->keycode);
        if (place->level == 2) release(kRightAlt);
        if (place->level == 1) release(shift);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return true;
}

void XKeyboard::move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void XKeyboard::press_button(unsigned button) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XSync(display_, False);
}

void XKeyboard::release_button(unsigned button) {
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

bool XKeyboard::grab_keyboard() {
    // The asynchronous modes keep the server processing input during the grab, which ends at the
    // latest when the destructor closes the connection.
    return XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
           GrabSuccess;
}

bool XKeyboard::grab_key(unsigned keycode) {
    // Xlib reports a refused grab to the process's error handler, which the code under test may
    // have set; this one is put in place for the request alone.
    XSync(display_, False);
    // The sync above has handed errors of earlier requests to the previous handler, so they cannot
    // count as a refusal of this grab.
    refused = false;
    const auto previous = XSetErrorHandler(note_refusal);
    XGrabKey(display_, static_cast<int>(keycode), AnyModifier, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    // XGrabKey has no reply and a refusal comes back as an error, so this round trip has to finish
    // while note_refusal is still installed.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !refused;
}

}  // namespace corvane::test

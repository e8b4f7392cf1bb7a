/*
 * Collects the input events that reach a test's X server and asks the server for its present key,
 * button and pointer state. The window and its connection come from open_input_window; from then
 * on events queue on that connection until take drains them. The state queries ask the server
 * directly and leave queued events in place, so they can be mixed with take in any order.
 */
#include "support/x_input_recorder.hpp"
#include "support/x_input_window.hpp"

#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::test {
std::unique_ptr<XInputRecorder> XInputRecorder::open(const std::string& name, std::string& why) {
    const auto opened = open_input_window(name, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask, "recording", why);
    if (!opened.display) return nullptr;
    return std::unique_ptr<XInputRecorder>(new XInputRecorder(opened.display, opened.window));
}

// Closing the connection also makes the server destroy the window, so window_ needs no call of its
// own.
XInputRecorder::~XInputRecorder() { XCloseDisplay(display_); }

std::vector<XInputRecorder::Event> XInputRecorder::take(bool with_motion) {
    // The round trip brings in the events the server generated before it; False keeps them queued,
    // where True would throw them away.
    XSync(display_, False);
    std::vector<Event> events;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
            case KeyPress:
            case KeyRelease:
                events.push_back({event.type == KeyPress ? Event::Kind::KeyDown : Event::Kind::KeyUp,
                                  event.xkey.keycode, event.xkey.x_root, event.xkey.y_root,
                                  event.xkey.send_event != 0});
                break;
            case ButtonPress:
            case ButtonRelease:
                events.push_back({event.type == ButtonPress ? Event::Kind::ButtonDown : Event::Kind::ButtonUp,
                                  event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
                break;
            case MotionNotify:
                // Motion is taken off the queue even when it is not asked for, so a later call
                // with with_motion set does not return it.
                if (with_motion) events.push_back({Event::Kind::Motion, 0, event.xmotion.x_root, event.xmotion.y_root});
                break;
            default: break;
        }
    }
    return events;
}

std::vector<unsigned> XInputRecorder::keys_down() {
    char map[32] = {};
    XQueryKeymap(display_, map);
    std::vector<unsigned> keys;
    for (unsigned keycode = 0; keycode < 256; ++keycode) {
        // The map has one bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
        if (map[keycode / 8] & (1 << (keycode % 8))) keys.push_back(keycode);
    }
    return keys;
}

unsigned XInputRecorder::button_mask() {
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask);
    // The server's mask also carries modifiers such as Shift and Control, which are cut off here.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

XInputRecorder::Point XInputRecorder::pointer() {
    Window root = 0;
    Window child = 0;
    Point at;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &at.x, &at.y, &x, &y, &mask);
    return at;
}

void XInputRecorder::warp_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

std::uint32_t XInputRecorder::keysym_of(unsigned keycode) {
    // Read afresh from the server: Xlib's cached map may predate a change.
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per_keycode);
    if (!syms) return 0;
    const auto sym = per_keycode > 0 ? static_cast<std::uint32_t>(syms[0]) : 0u;
    XFree(syms);
    return sym;
}

unsigned XInputRecorder::keycode_of(std::uint32_t keysym) {
    int lowest = 0;
    int highest = 0;
    XDisplayKeycodes(display_, &lowest, &highest);
    for (int keycode = lowest; keycode <= highest; ++keycode) {
        // Each step is a round trip to the server; going upwards makes the lowest keycode win when
        // several carry the keysym.
        if (keysym_of(static_cast<unsigned>(keycode)) == keysym) return static_cast<unsigned>(keycode);
    }
    return 0;
}

}  // namespace corvane::test

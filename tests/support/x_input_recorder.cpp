#include "support/x_input_recorder.hpp"

#include <poll.h>

#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::test {
namespace {

// Waits for the window's first MapNotify, so events reach it from the start.
bool wait_until_mapped(Display* display, Window window) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, window, MapNotify, &event)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        ::poll(&descriptor, 1, 100);
        XSync(display, False);
    }
}

}  // namespace

std::unique_ptr<XInputRecorder> XInputRecorder::open(const std::string& name, std::string& why) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        why = "the X display " + name + " could not be opened";
        return nullptr;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                        DisplayHeight(display, screen), 0, 0, InputOnly, CopyFromParent,
                                        CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    if (!wait_until_mapped(display, window)) {
        XCloseDisplay(display);
        why = "the recording window was never mapped";
        return nullptr;
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    return std::unique_ptr<XInputRecorder>(new XInputRecorder(display, window));
}

XInputRecorder::~XInputRecorder() { XCloseDisplay(display_); }

std::vector<XInputRecorder::Event> XInputRecorder::take(bool with_motion) {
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
        if (keysym_of(static_cast<unsigned>(keycode)) == keysym) return static_cast<unsigned>(keycode);
    }
    return 0;
}

}  // namespace corvane::test

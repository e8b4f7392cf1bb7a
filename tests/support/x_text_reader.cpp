#include "support/x_text_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace corvane::test {
namespace {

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

std::unique_ptr<XTextReader> XTextReader::open(const std::string& name, std::string& why) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        why = "the X display " + name + " could not be opened";
        return nullptr;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                        DisplayHeight(display, screen), 0, 0, InputOnly, CopyFromParent,
                                        CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    if (!wait_until_mapped(display, window)) {
        XCloseDisplay(display);
        why = "the reading window was never mapped";
        return nullptr;
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    // The keymap as a program holds it from its start.
    XKeysymToKeycode(display, XK_space);
    XSync(display, False);
    return std::unique_ptr<XTextReader>(new XTextReader(display, window));
}

XTextReader::~XTextReader() { XCloseDisplay(display_); }

void XTextReader::read_pending() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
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

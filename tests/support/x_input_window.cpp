/*
 * Opens an X connection with an invisible window that covers the screen and holds the keyboard
 * focus. The window is mapped and waited for before it gets the focus, because X refuses the focus
 * to a window that is not viewable. On success the caller owns the connection and has to close it;
 * on failure nothing stays open.
 */
#include "support/x_input_window.hpp"

#include <poll.h>

#include <chrono>

namespace corvane::test {
namespace {

bool wait_until_mapped(Display* display, Window window) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        XEvent event;
        // Takes only the MapNotify off the queue, so input events that came earlier stay there for
        // the caller.
        if (XCheckTypedWindowEvent(display, window, MapNotify, &event)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        ::poll(&descriptor, 1, 100);
        XSync(display, False);
    }
}

}  // namespace

XInputWindow open_input_window(const std::string& name, long event_mask, const std::string& what, std::string& why) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        why = "the X display " + name + " could not be opened";
        return {};
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // The MapNotify that wait_until_mapped looks for is delivered through StructureNotifyMask,
    // whatever events the caller chose.
    attributes.event_mask = event_mask | StructureNotifyMask;
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                        DisplayHeight(display, screen), 0, 0, InputOnly, CopyFromParent,
                                        CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    if (!wait_until_mapped(display, window)) {
        XCloseDisplay(display);
        why = "the " + what + " window was never mapped";
        return {};
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    return {display, window};
}

}  // namespace corvane::test

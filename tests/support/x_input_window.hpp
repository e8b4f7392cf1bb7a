#pragma once

#include <string>

#include <X11/Xlib.h>

namespace corvane::test {

// A connection to the X display with an input-only window over the whole screen that takes the
// focus and the events of `event_mask`: what a test's reader of injected input listens through.
struct XInputWindow {
    Display* display = nullptr;
    Window window = 0;
};

// Opens it and waits until the window is mapped, so events reach it from the start; a null display
// and `why` set (naming `what` the window is for) when that fails.
XInputWindow open_input_window(const std::string& name, long event_mask, const std::string& what, std::string& why);

}  // namespace corvane::test

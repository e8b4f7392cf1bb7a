#pragma once

#include <memory>

struct GLFWwindow;

// Keeps the auto-repeats of keys held down elsewhere (keys_down_elsewhere.hpp) away from the GLFW
// window. GLFW hides the X events and takes an auto-repeat of a key it never saw go down for a
// press, so the window's connection to the X server drops such presses as it reads them, in the
// order the server sent its events, before GLFW, the toolkit or the app see them: they type
// neither into the host nor into the window's own fields, and the key's release tells the host of
// nothing it saw go down. A modifier key held elsewhere is given to GLFW as pressed just before
// the first key or button press in the window that uses it, so that GLFW, the toolkit and the
// session hold it from then on, and its release is the window's like any other.
namespace corvane::platform {

class X11KeyFilter {
public:
    // Filters the window's events while it lives; one window at a time.
    explicit X11KeyFilter(GLFWwindow* window);
    ~X11KeyFilter();
    X11KeyFilter(const X11KeyFilter&) = delete;
    X11KeyFilter& operator=(const X11KeyFilter&) = delete;

    struct State;

private:
    // None while another filter runs: one at a time filters.
    std::unique_ptr<State> state_;
};

}  // namespace corvane::platform

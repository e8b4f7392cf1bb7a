#include "linux/x11_key_filter.hpp"

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "linux/keys_down_elsewhere.hpp"
#include "linux/window_keys.hpp"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace corvane::platform {

namespace {

// How Xlib makes an event of what it read.
using Converter = Bool (*)(Display*, XEvent*, xEvent*);

}  // namespace

struct X11KeyFilter::State {
    Display* display = nullptr;
    Window window = 0;
    // The converters the filter's took the place of, by event type.
    std::array<Converter, 128> previous{};
};

namespace {

using FilterState = X11KeyFilter::State;

// The event types the filter reads; Xlib converts each as it reads it off the connection.
constexpr std::array kFilteredTypes{KeyPress, KeyRelease, ButtonPress, FocusIn, FocusOut, KeymapNotify};

// Xlib converts events with the display locked, on whichever thread reads the connection (a
// repaint asked for from another thread may read too), and the filter is put in and taken out
// under the same lock: the display's lock guards this.
FilterState* active_filter = nullptr;

bool grab_change(const XFocusChangeEvent& event) { return event.mode == NotifyGrab || event.mode == NotifyUngrab; }

// Puts a press of each modifier key into Xlib's queue ahead of the event being read (the press
// that uses them), as the server would have sent it had the key gone down in the window: the same
// moment, window and modifier state. Xlib converts each through this filter too, which lets it
// pass, the rule having taken the key already; the event being read joins the queue after them.
// Called outside the rule's lock, which that conversion takes again.
void press_first(Display* display, const xEvent& wire, const std::vector<unsigned>& keycodes) {
    for (const unsigned keycode : keycodes) {
        // Key and button events share their layout on the wire.
        xEvent press = wire;
        press.u.u.type = static_cast<BYTE>(KeyPress | (wire.u.u.type & 0x80));
        press.u.u.detail = static_cast<BYTE>(keycode);
        _XEnq(display, &press);
    }
}

// Whether the event goes on to the queue (and GLFW): false for a press of a key held elsewhere.
bool follow(const FilterState& state, const XEvent& event, const xEvent& wire) {
    WindowKeys& keys = window_keys();
    switch (event.type) {
        case KeyPress: {
            if (event.xkey.window != state.window) return true;
            const auto press = keys.step([&](KeysDownElsewhere& rule) { return rule.take_press(event.xkey.keycode); });
            if (!press.taken) return false;
            press_first(state.display, wire, press.modifiers_first);
            return true;
        }
        case KeyRelease:
            if (event.xkey.window == state.window) {
                keys.step([&](KeysDownElsewhere& rule) { rule.release(event.xkey.keycode); });
            }
            return true;
        case ButtonPress:
            if (event.xbutton.window == state.window) {
                press_first(state.display, wire, keys.step([](KeysDownElsewhere& rule) { return rule.take_button_press(); }));
            }
            return true;
        case FocusIn:
            if (event.xfocus.window == state.window) keys.step([](KeysDownElsewhere& rule) { rule.focus_in(); });
            return true;
        case FocusOut:
            if (event.xfocus.window == state.window) {
                keys.step([&](KeysDownElsewhere& rule) { rule.focus_out(grab_change(event.xfocus)); });
            }
            return true;
        case KeymapNotify: {
            std::array<unsigned char, 32> map{};
            // Xlib leaves the first byte, keycodes 0 to 7, which no key has.
            for (std::size_t n = 1; n < map.size(); ++n) map[n] = static_cast<unsigned char>(event.xkeymap.key_vector[n]);
            keys.step([&](KeysDownElsewhere& rule) { rule.key_map(map); });
            return true;
        }
        default: return true;
    }
}

Bool convert_filtered(Display* display, XEvent* event, xEvent* wire) {
    FilterState* state = active_filter;
    const Converter previous = state ? state->previous[wire->u.u.type & 0x7f] : _XWireToEvent;
    if (!previous(display, event, wire)) return False;
    if (!state || state->display != display) return True;
    return follow(*state, *event, *wire) ? True : False;
}

}  // namespace

X11KeyFilter::X11KeyFilter(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    const Window own = glfwGetX11Window(window);
    if (!display || !own) return;
    XLockDisplay(display);
    if (!active_filter) {
        state_ = std::make_unique<State>(State{.display = display, .window = own});
        for (const int type : kFilteredTypes) state_->previous[type] = XESetWireToEvent(display, type, convert_filtered);
        active_filter = state_.get();
    }
    XUnlockDisplay(display);
    // The server tells the window which keys are down with each focus it gets.
    XWindowAttributes attributes{};
    if (state_ && XGetWindowAttributes(display, own, &attributes)) {
        XSelectInput(display, own, attributes.your_event_mask | KeymapStateMask);
    }
}

X11KeyFilter::~X11KeyFilter() {
    if (!state_) return;
    XLockDisplay(state_->display);
    for (const int type : kFilteredTypes) XESetWireToEvent(state_->display, type, state_->previous[type]);
    active_filter = nullptr;
    XUnlockDisplay(state_->display);
    // The next window starts with nothing held.
    window_keys().step([](KeysDownElsewhere& rule) { rule.focus_out(false); });
}

}  // namespace corvane::platform

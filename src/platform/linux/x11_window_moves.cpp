#include "linux/x11_window_moves.hpp"

#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace corvane::platform {

namespace {

// The window a running EWMH window manager names on the root (and again on itself), or 0.
Window supporting_window_manager(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const auto read_window = [&](Window from) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        Window found = 0;
        if (XGetWindowProperty(display, from, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            type == XA_WINDOW && format == 32 && count == 1) {
            found = *reinterpret_cast<Window*>(data);
        }
        if (data) XFree(data);
        return found;
    };
    const Window named = read_window(DefaultRootWindow(display));
    // A manager that has gone leaves its property behind: its window must name itself too.
    if (named == 0 || read_window(named) != named) return 0;
    return named;
}

bool window_manager_offers(Display* display, const char* name) {
    if (supporting_window_manager(display) == 0) return false;
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    const Atom wanted = XInternAtom(display, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool offered = false;
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count && !offered; ++i) offered = atoms[i] == wanted;
    }
    if (data) XFree(data);
    return offered;
}

// Where the pointer is, against the root and the window, and which buttons are held; none when
// it is on another screen.
struct PointerState {
    Window root = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int buttons = 0;
};

std::optional<PointerState> pointer_over(Display* display, Window window) {
    PointerState state;
    Window child = 0;
    if (!XQueryPointer(display, window, &state.root, &child, &state.root_x, &state.root_y, &state.window_x,
                       &state.window_y, &state.buttons)) {
        return std::nullopt;
    }
    return state;
}

}  // namespace

std::uintptr_t x11_window_id(GLFWwindow* window) { return static_cast<std::uintptr_t>(glfwGetX11Window(window)); }

bool start_window_move(GLFWwindow* window, WindowMoveKind kind) {
    Display* display = glfwGetX11Display();
    const Window own = glfwGetX11Window(window);
    if (!display || !own || !window_manager_offers(display, "_NET_WM_MOVERESIZE")) return false;

    const auto pointer = pointer_over(display, own);
    if (!pointer) return false;
    // The button press that starts the move grabbed the pointer for this client; the window
    // manager needs it.
    XUngrabPointer(display, CurrentTime);

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = own;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = pointer->root_x;
    event.xclient.data.l[1] = pointer->root_y;
    event.xclient.data.l[2] = static_cast<long>(kind);
    event.xclient.data.l[3] = Button1;
    event.xclient.data.l[4] = 1;  // asked by an application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return true;
}

bool follow_window_move(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    const Window own = glfwGetX11Window(window);
    if (!display || !own) return false;
    const auto pointer = pointer_over(display, own);
    // On another screen no release can be placed in the window; GLFW sees the next press and
    // release there as ever.
    if (!pointer) return false;
    if ((pointer->buttons & Button1Mask) != 0) return true;

    XEvent event{};
    event.xbutton.type = ButtonRelease;
    event.xbutton.display = display;
    event.xbutton.window = own;
    event.xbutton.root = pointer->root;
    event.xbutton.subwindow = None;
    event.xbutton.time = CurrentTime;
    event.xbutton.x = pointer->window_x;
    event.xbutton.y = pointer->window_y;
    event.xbutton.x_root = pointer->root_x;
    event.xbutton.y_root = pointer->root_y;
    event.xbutton.state = pointer->buttons | Button1Mask;  // as the button was just before it went up
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(display, own, False, ButtonReleaseMask, &event);
    XFlush(display);
    return false;
}

}  // namespace corvane::platform

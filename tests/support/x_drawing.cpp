#include "support/x_drawing.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <functional>

namespace corvane::test {

namespace {

int ignore_error(::Display*, XErrorEvent*) { return 0; }

// While it lives, X errors are ignored rather than ending the process, as Xlib's own handler
// does: a window of another program can go between two looks at the tree (the window under
// test moving to its corner, say), and its requests then fail with BadWindow.
class IgnoredErrors {
public:
    explicit IgnoredErrors(::Display* display) : display_(display), previous_(XSetErrorHandler(ignore_error)) {}
    ~IgnoredErrors() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoredErrors(const IgnoredErrors&) = delete;
    IgnoredErrors& operator=(const IgnoredErrors&) = delete;

private:
    ::Display* display_;
    XErrorHandler previous_;
};

// Visits the window and every window below it, depth first, until `visit` says to stop.
bool visit_tree(::Display* display, Window window, const std::function<bool(Window)>& visit) {
    if (!visit(window)) return false;
    Window parent = 0;
    Window top = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &top, &parent, &children, &count)) return true;
    bool going = true;
    for (unsigned i = 0; i < count && going; ++i) going = visit_tree(display, children[i], visit);
    if (children) XFree(children);
    return going;
}

// The viewable window named `title`, at any level of the tree (window managers put a program's
// window inside frames of their own), with its attributes; 0 when none shows.
Window find_named(::Display* display, const std::string& title, XWindowAttributes& facts) {
    Window found = 0;
    visit_tree(display, DefaultRootWindow(display), [&](Window window) {
        char* name = nullptr;
        if (!XFetchName(display, window, &name) || !name) return true;
        const bool same = title == name;
        XFree(name);
        if (!same || !XGetWindowAttributes(display, window, &facts) || facts.map_state != IsViewable) return true;
        found = window;
        return false;
    });
    return found;
}

}  // namespace

std::unique_ptr<XDrawing> XDrawing::open(const std::string& display) {
    ::Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return nullptr;
    return std::unique_ptr<XDrawing>(new XDrawing(connection));
}

XDrawing::~XDrawing() { XCloseDisplay(display_); }

void XDrawing::fill(int x, int y, int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    // A 24-bit TrueColor screen: the pixel value is the colour itself.
    XSetForeground(display_, gc, (static_cast<unsigned long>(red) << 16) | (static_cast<unsigned long>(green) << 8) | blue);
    XFillRectangle(display_, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XSync(display_, False);
}

void XDrawing::move_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

void XDrawing::click(int x, int y) {
    move_pointer(x, y);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

std::optional<XDrawing::Place> XDrawing::find_window(const std::string& title) {
    const IgnoredErrors ignored(display_);
    XWindowAttributes facts{};
    const Window window = find_named(display_, title, facts);
    if (!window) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return Place{x, y, facts.width, facts.height};
}

bool XDrawing::activate(const std::string& title) {
    const IgnoredErrors ignored(display_);
    XWindowAttributes facts{};
    const Window window = find_named(display_, title, facts);
    if (!window) return false;
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = window;
    ask.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    ask.xclient.format = 32;
    // Asked for by a pager or task bar, which window managers carry out at once.
    ask.xclient.data.l[0] = 2;
    ask.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    XSync(display_, False);
    return true;
}

std::vector<std::string> XDrawing::utf8_names() {
    const IgnoredErrors ignored(display_);
    const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    std::vector<std::string> names;
    visit_tree(display_, DefaultRootWindow(display_), [&](Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, net_wm_name, 0, 1 << 16, False, utf8, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            if (type == utf8 && format == 8) names.emplace_back(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        return true;
    });
    return names;
}

bool XDrawing::has_focus(const std::string& title) {
    const IgnoredErrors ignored(display_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return false;
    char* name = nullptr;
    if (!XFetchName(display_, focus, &name) || !name) return false;
    const bool same = title == name;
    XFree(name);
    return same;
}

bool XDrawing::keyboard_grabbed() {
    // Asked with a grab dated at the server's first millisecond, which the server refuses either
    // way: as taken while another client holds the keyboard, else as older than the keyboard's
    // last grab or the server's start.
    const int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, 1);
    // Not granted by a server that started after that millisecond; given back at once should it be.
    if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return status == AlreadyGrabbed;
}

std::size_t XDrawing::unframed_windows() {
    const IgnoredErrors ignored(display_);
    Window parent = 0;
    Window top = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &top, &parent, &children, &count)) return 0;
    std::size_t shown = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes facts{};
        if (XGetWindowAttributes(display_, children[i], &facts) && facts.override_redirect &&
            facts.map_state == IsViewable) {
            ++shown;
        }
    }
    if (children) XFree(children);
    return shown;
}

Picture XDrawing::read(const Place& area) { return read_window(display_, DefaultRootWindow(display_), area); }

Picture read_window(::Display* display, unsigned long window, const XDrawing::Place& area) {
    Picture picture;
    XImage* image = XGetImage(display, window, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!image) return picture;
    picture.width = static_cast<std::uint32_t>(area.width);
    picture.height = static_cast<std::uint32_t>(area.height);
    picture.rgba.reserve(picture.width * picture.height * 4);
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            // A 24-bit TrueColor screen: the pixel value is the colour itself.
            const unsigned long pixel = XGetPixel(image, x, y);
            picture.rgba.insert(picture.rgba.end(), {static_cast<std::uint8_t>(pixel >> 16),
                                                     static_cast<std::uint8_t>(pixel >> 8),
                                                     static_cast<std::uint8_t>(pixel), 255});
        }
    }
    XDestroyImage(image);
    return picture;
}

}  // namespace corvane::test

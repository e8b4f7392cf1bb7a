#include "corvane/platform/pane_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "linux/x11_connection.hpp"
#include "linux/x11_window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace corvane::platform {

namespace {

constexpr int kDefaultDpi = 96;
constexpr int kWheelNotch = 120;
constexpr const char* kPaneClass = "CorvaneHostPane";
// How long a window manager may take to say what frame it gives a window, or to carry out a
// move: answers come in milliseconds; a manager that hangs costs the tray no more than this.
constexpr std::chrono::milliseconds kManagerWait{1000};
// _NET_ACTIVE_WINDOW's source: a direct action of the person's (a click on the tray's icon).
constexpr long kActivationByPerson = 2;

std::optional<PaneKey> pane_key(KeySym symbol) {
    switch (symbol) {
        case XK_Escape: return PaneKey::Escape;
        case XK_Return:
        case XK_KP_Enter: return PaneKey::Enter;
        case XK_Up:
        case XK_KP_Up: return PaneKey::Up;
        case XK_Down:
        case XK_KP_Down: return PaneKey::Down;
        case XK_Left:
        case XK_KP_Left: return PaneKey::Left;
        case XK_Right:
        case XK_KP_Right: return PaneKey::Right;
        default: return std::nullopt;
    }
}

// One connection for every pane of the process: its events are read whenever the loop sees the
// connection's descriptor readable, and also after any request of ours that may have read
// events into Xlib's queue while waiting for a reply.
class XPaneDesktop;

class XPaneWindow final : public PaneWindow {
public:
    XPaneWindow(XPaneDesktop& desktop, Window window, std::function<void(const PaneInput&)> reports, bool popup)
        : desktop_(desktop), window_(window), reports_(std::move(reports)), popup_(popup) {}
    ~XPaneWindow() override;

    bool visible() const override { return mapped_; }
    bool minimised() const override;
    void show(bool activate) override;
    void hide() override;
    std::optional<ScreenRect> rect() const override;
    void set_rect(ScreenRect rect) override;
    std::pair<int, int> frame_size() const override {
        const auto f = frame();
        return {f.left + f.right, f.top + f.bottom};
    }
    int dpi() const override;
    void invalidate() override;
    void present(std::span<const std::uint32_t> pixels, int width, int height) override;
    void set_icons(const IconPicture& small, const IconPicture& big) override;

    Window id() const { return window_; }
    void report(const PaneInput& input) {
        if (reports_) reports_(input);
    }
    void paint_now() {
        paint_pending_ = false;
        report(pane_input::Paint{});
    }

private:
    // What the window manager puts around the window; nothing around a menu, which it leaves alone.
    x11::FrameExtents frame() const;
    // Inside a window manager's frame: the window's own place is then the frame's business.
    bool reparented() const;
    void show_popup();

    XPaneDesktop& desktop_;
    Window window_;
    std::function<void(const PaneInput&)> reports_;
    bool popup_ = false;
    bool mapped_ = false;  // shown by the program, whatever the window manager made of it since
    bool paint_pending_ = false;
    // The frame the window manager last said it puts around the window: a manager takes its word
    // back when the window is withdrawn, but frames the window the same when it shows again.
    mutable std::optional<x11::FrameExtents> last_frame_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class XPaneDesktop final : public PaneDesktop {
public:
    XPaneDesktop(UiLoop& loop, std::unique_ptr<x11::Connection> connection)
        : loop_(loop), poster_(loop.poster()), connection_(std::move(connection)), display_(connection_->get()) {
        wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        wm_state_ = XInternAtom(display_, "WM_STATE", False);
        // Before the loop sleeps, what was asked goes out, and events Xlib has already read
        // are handled rather than left until the server sends something more.
        loop_.watch(ConnectionNumber(display_), [this] { pump(); }, [this] { return connection_->events_waiting(); });
    }
    ~XPaneDesktop() override {
        *alive_ = false;
        loop_.unwatch(ConnectionNumber(display_));
        if (echo_window_ != 0) XDestroyWindow(display_, echo_window_);
    }

    Result<std::unique_ptr<PaneWindow>> create(const PaneWindowLook& look, int width, int height,
                                               std::function<void(const PaneInput&)> reports) override {
        if (connection_->lost()) return fail("the X server {} is gone", connection_->name());
        x11::ErrorTrap trap(display_);
        const int screen = DefaultScreen(display_);
        const Window window = XCreateSimpleWindow(display_, connection_->root(), 0, 0, static_cast<unsigned>(std::max(width, 1)),
                                                  static_cast<unsigned>(std::max(height, 1)), 0, BlackPixel(display_, screen),
                                                  WhitePixel(display_, screen));
        // No background of the server's own: a pane is always painted whole, and a window the
        // server cleared first would flicker on every resize.
        XSetWindowBackgroundPixmap(display_, window, 0);
        XSelectInput(display_, window,
                     ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask | StructureNotifyMask |
                         KeyPressMask | PropertyChangeMask);
        set_look(window, look);
        if (look.popup) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            XChangeWindowAttributes(display_, window, CWOverrideRedirect, &attributes);
        }
        if (auto error = trap.error()) return fail("the X server did not make a pane window: {}", *error);
        auto pane = std::make_unique<XPaneWindow>(*this, window, std::move(reports), look.popup);
        windows_[window] = pane.get();
        // The frame is known before the window shows, so that its first place and size count it.
        if (!look.popup) x11::request_frame_extents(display_, window, kManagerWait);
        XFlush(display_);
        return pane;
    }

    std::optional<ScreenRect> work_area() const override {
        if (connection_->lost()) return std::nullopt;
        return x11::work_area(display_, std::nullopt);
    }

    std::optional<ScreenRect> work_area_at(int x, int y) const override {
        if (connection_->lost()) return std::nullopt;
        return x11::work_area(display_, std::pair(x, y));
    }

    std::optional<std::pair<int, int>> pointer_position() const override {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, connection_->root(), &root, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
        return std::pair(x, y);
    }

    // X has no DPI of its own; desktops publish theirs as the Xft.dpi resource.
    int system_dpi() const override {
        const char* value = XGetDefault(display_, "Xft", "dpi");
        if (value == nullptr) return kDefaultDpi;
        const int dpi = std::atoi(value);
        return dpi > 0 ? dpi : kDefaultDpi;
    }

    ::Display* display() const { return display_; }
    unsigned long root() const { return connection_->root(); }

    // Waits until the window manager has carried out what was asked of it so far, so that a
    // window's place read next is the one just asked for.
    void manager_round_trip() {
        if (echo_window_ == 0) {
            echo_window_ = XCreateSimpleWindow(display_, connection_->root(), -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(display_, echo_window_, PropertyChangeMask);
        }
        XDeleteProperty(display_, echo_window_, XInternAtom(display_, "_NET_FRAME_EXTENTS", False));
        x11::request_frame_extents(display_, echo_window_, kManagerWait);
    }
    std::shared_ptr<UiPoster> poster() const { return poster_; }
    void forget(Window window) { windows_.erase(window); }


private:
    void set_look(Window window, const PaneWindowLook& look) {
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        XStoreName(display_, window, look.title.c_str());
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(look.title.data()), static_cast<int>(look.title.size()));
        XClassHint hint{const_cast<char*>(kPaneClass), const_cast<char*>(kPaneClass)};
        XSetClassHint(display_, window, &hint);
        Atom protocols[] = {wm_delete_};
        XSetWMProtocols(display_, window, protocols, 1);
        XWMHints* hints = XAllocWMHints();
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = NormalState;
        XSetWMHints(display_, window, hints);
        XFree(hints);
        // The program places its panes itself.
        XSizeHints* size = XAllocSizeHints();
        size->flags = USPosition | PPosition;
        XSetWMNormalHints(display_, window, size);
        XFree(size);
        if (look.tool_window || look.popup) {
            const Atom type = XInternAtom(display_, look.popup ? "_NET_WM_WINDOW_TYPE_POPUP_MENU" : "_NET_WM_WINDOW_TYPE_UTILITY", False);
            XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&type), 1);
        }
        if (look.topmost) {
            const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
            XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&above), 1);
        }
    }

    void pump() {
        while (!connection_->lost() && XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            handle(event);
        }
        if (connection_->lost()) {
            loop_.unwatch(ConnectionNumber(display_));
            // The X server went and every pane with it: each hears it as its window's close, so a
            // pairing window ends rather than waiting on a desktop that is no more.
            std::vector<Window> gone;
            for (const auto& [window, pane] : windows_) gone.push_back(window);
            for (const auto window : gone) {
                if (const auto found = windows_.find(window); found != windows_.end()) found->second->report(pane_input::Close{});
            }
        }
    }

    void handle(XEvent& event) {
        const auto found = windows_.find(event.xany.window);
        if (found == windows_.end()) return;
        auto* pane = found->second;
        switch (event.type) {
            case MapNotify:
            case UnmapNotify: pane->report(pane_input::ViewChange{}); break;
            case PropertyNotify:
                if (event.xproperty.atom == wm_state_) pane->report(pane_input::ViewChange{});
                break;
            case KeyPress:
                if (const auto key = pane_key(XLookupKeysym(&event.xkey, 0))) pane->report(pane_input::Key{*key});
                break;
            case Expose:
                if (event.xexpose.count == 0) pane->invalidate();
                break;
            case MotionNotify: pane->report(pane_input::PointerMove{event.xmotion.x, event.xmotion.y}); break;
            case LeaveNotify:
                // The pointer's own grab while a button is held moves it out only in name.
                if (event.xcrossing.mode == NotifyNormal) pane->report(pane_input::PointerLeave{});
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) pane->report(pane_input::ButtonDown{event.xbutton.x, event.xbutton.y});
                if (event.xbutton.button == Button4) pane->report(pane_input::Wheel{kWheelNotch});
                if (event.xbutton.button == Button5) pane->report(pane_input::Wheel{-kWheelNotch});
                break;
            case ButtonRelease:
                if (event.xbutton.button == Button1) pane->report(pane_input::ButtonUp{event.xbutton.x, event.xbutton.y});
                break;
            case ClientMessage:
                if (event.xclient.message_type == wm_protocols_ && static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_) {
                    pane->report(pane_input::Close{});
                }
                break;
            default: break;
        }
    }

    UiLoop& loop_;
    std::shared_ptr<UiPoster> poster_;
    std::unique_ptr<x11::Connection> connection_;
    ::Display* display_;
    Atom wm_protocols_ = 0;
    Atom wm_delete_ = 0;
    Atom wm_state_ = 0;
    Window echo_window_ = 0;  // never shown: the window manager's answers to round trips land here
    std::map<Window, XPaneWindow*> windows_;
    // Cleared at the end, so that a pump still posted finds nothing to do.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

XPaneWindow::~XPaneWindow() {
    *alive_ = false;
    desktop_.forget(window_);
    XDestroyWindow(desktop_.display(), window_);
    XFlush(desktop_.display());
}

x11::FrameExtents XPaneWindow::frame() const {
    if (popup_) return {};
    auto* display = desktop_.display();
    const auto said = x11::frame_extents(display, window_);
    // A manager says the frame it gives a window it manages, and what it would give one it does
    // not manage yet when asked. A withdrawn window's frame (openbox's says none then) is not the
    // one it gets when it shows again, nor is anything said of a window shown but not framed yet:
    // the window is placed and sized for the frame it had.
    const bool framed = said && (*said != x11::FrameExtents{} || reparented());
    if (framed) {
        last_frame_ = said;
        return *said;
    }
    if (last_frame_ && x11::manager_supports(display, "_NET_FRAME_EXTENTS")) return *last_frame_;
    return said.value_or(x11::FrameExtents{});
}

bool XPaneWindow::reparented() const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(desktop_.display(), window_, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    return parent != root;
}

bool XPaneWindow::minimised() const { return mapped_ && !popup_ && x11::iconic(desktop_.display(), window_); }

void XPaneWindow::show_popup() {
    auto* display = desktop_.display();
    XMapRaised(display, window_);
    mapped_ = true;
    // Held until the menu goes: a press elsewhere then comes here, outside the window, and every
    // key comes here, even while another window of this program has the focus.
    XSync(display, False);
    XGrabPointer(display, window_, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, 0, 0,
                 CurrentTime);
    XGrabKeyboard(display, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(display);
}

void XPaneWindow::show(bool activate) {
    if (popup_) {
        show_popup();
        return;
    }
    auto* display = desktop_.display();
    // A window shown without activation tells the window manager not to give it the focus.
    const Atom user_time = XInternAtom(display, "_NET_WM_USER_TIME", False);
    if (activate) {
        XDeleteProperty(display, window_, user_time);
    } else {
        const long never = 0;
        XChangeProperty(display, window_, user_time, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&never), 1);
    }
    // A map request restores a minimised window; a withdrawn one is managed anew.
    XMapRaised(display, window_);
    mapped_ = true;
    if (activate) {
        if (x11::manager_supports(display, "_NET_ACTIVE_WINDOW")) {
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = window_;
            request.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            request.xclient.format = 32;
            request.xclient.data.l[0] = kActivationByPerson;
            request.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, desktop_.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
        } else {
            // Focus can go only to a viewable window: wait until the server has mapped it.
            XSync(display, False);
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, window_, &attributes) != 0 && attributes.map_state == IsViewable) {
                x11::ErrorTrap trap(display);
                XSetInputFocus(display, window_, RevertToParent, CurrentTime);
                (void)trap.error();
            }
        }
    }
    XFlush(display);
    // Framed before the program reads its place again: a window the manager has not taken in yet
    // has no frame to go by.
    desktop_.manager_round_trip();
}

void XPaneWindow::hide() {
    auto* display = desktop_.display();
    if (popup_) {
        if (mapped_) {
            XUngrabPointer(display, CurrentTime);
            XUngrabKeyboard(display, CurrentTime);
        }
        XUnmapWindow(display, window_);
    } else {
        // Withdrawn, not only unmapped: a minimised window is unmapped already, and the window
        // manager would keep it as an icon.
        XWithdrawWindow(display, window_, DefaultScreen(display));
    }
    mapped_ = false;
    XFlush(display);
}

std::optional<ScreenRect> XPaneWindow::rect() const {
    auto* display = desktop_.display();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window_, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window_, desktop_.root(), 0, 0, &x, &y, &child)) return std::nullopt;
    const auto f = frame();
    // In a frame the window sits inside its edges; outside one (not shown yet, or withdrawn) its
    // place is where the frame's corner goes when it shows, by the window's north-west gravity.
    if (reparented()) {
        x -= f.left;
        y -= f.top;
    }
    return ScreenRect{x, y, x + attributes.width + f.left + f.right, y + attributes.height + f.top + f.bottom};
}

void XPaneWindow::set_rect(ScreenRect rect) {
    auto* display = desktop_.display();
    const auto f = frame();
    XMoveResizeWindow(display, window_, rect.left, rect.top, static_cast<unsigned>(std::max(rect.width() - f.left - f.right, 1)),
                      static_cast<unsigned>(std::max(rect.height() - f.top - f.bottom, 1)));
    XFlush(display);
    if (mapped_ && !popup_ && reparented()) desktop_.manager_round_trip();
}

int XPaneWindow::dpi() const { return desktop_.system_dpi(); }

void XPaneWindow::invalidate() {
    if (paint_pending_) return;
    paint_pending_ = true;
    // Painted once the work queued before it has run, as Windows paints when the queue is empty.
    desktop_.poster()->post([this, alive = alive_] {
        if (*alive) paint_now();
    });
}

void XPaneWindow::present(std::span<const std::uint32_t> pixels, int width, int height) {
    if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * height) return;
    auto* display = desktop_.display();
    const int screen = DefaultScreen(display);
    std::vector<std::uint32_t> copy(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(width) * height);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, 0, reinterpret_cast<char*>(copy.data()), static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, width * 4);
    if (image == nullptr) return;
    image->byte_order = LSBFirst;
    GC gc = XCreateGC(display, window_, 0, nullptr);
    XPutImage(display, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFlush(display);
}

void XPaneWindow::set_icons(const IconPicture& small, const IconPicture& big) {
    // _NET_WM_ICON: for each picture its width, its height, then ARGB words (as longs).
    std::vector<long> data;
    for (const auto* picture : {&small, &big}) {
        if (picture->size == 0 || picture->pixels.size() < static_cast<std::size_t>(picture->size) * picture->size * 4) continue;
        data.push_back(picture->size);
        data.push_back(picture->size);
        for (std::size_t i = 0; i + 3 < picture->pixels.size(); i += 4) {
            const auto& p = picture->pixels;
            data.push_back(static_cast<long>((static_cast<unsigned long>(p[i + 3]) << 24) | (static_cast<unsigned long>(p[i + 2]) << 16) |
                                             (static_cast<unsigned long>(p[i + 1]) << 8) | p[i]));
        }
    }
    if (data.empty()) return;
    auto* display = desktop_.display();
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XFlush(display);
}

}  // namespace

Result<std::unique_ptr<PaneDesktop>> PaneDesktop::open(UiLoop& loop) {
    auto connection = x11::Connection::open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::make_unique<XPaneDesktop>(loop, std::move(*connection));
}

}  // namespace corvane::platform

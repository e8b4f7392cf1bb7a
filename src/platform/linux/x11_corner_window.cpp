// The corner window's reach into X11, on a connection of its own: RandR's monitors (so that
// monitors carved with `xrandr --setmonitor` count, not only CRTCs), the window manager's work
// area, the pointer, and the window's EWMH states and focus hint. Rectangles are the window's
// inside on the root window, with or without a window manager's frame around it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "corvane/base/log.hpp"
#include "corvane/platform/window_placement.hpp"
#include "linux/x11_connection.hpp"
#include "linux/x11_display_settings.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace corvane::platform {

namespace {

// Reads the monitors and the pointer, and turns a window into a topmost one that takes no focus,
// then back. Two factories each open a connection and hand it to the object that answers from it.
// A saved placement is read first, since the corner changes remove states that the restore puts
// back from it. The methods that change the window first look for a lost connection and then hold
// an error trap, and the private helpers lean on both. Each change goes as an EWMH message when a
// window manager runs, and straight to the server otherwise.
constexpr std::string_view kCornerLog = "corvane::window";
// The action codes a _NET_WM_STATE message carries in its first item; set_state also goes by them
// when it edits the property itself.
constexpr long kRemove = 0;
constexpr long kAdd = 1;
// Pagers and tools speak for the user; a window manager with focus-stealing rules obeys them.
constexpr long kSourcePager = 2;

// Atoms belong to the server, so one set serves the whole life of a connection. Each lookup is a
// round trip, which is why they are made once and kept. False as the last argument creates a name
// nobody has used yet, so a comparison never meets the atom 0, which set_state reads as "no second
// state".
struct CornerAtoms {
    Atom state;
    Atom maximised_vert;
    Atom maximised_horz;
    Atom full_screen;
    Atom above;
    Atom skip_taskbar;
    Atom skip_pager;
    Atom active_window;
    Atom work_area;
    Atom supporting_check;
    Atom move_resize;

    explicit CornerAtoms(Display* d)
        : state(XInternAtom(d, "_NET_WM_STATE", False)),
          maximised_vert(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
          maximised_horz(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)),
          full_screen(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False)),
          above(XInternAtom(d, "_NET_WM_STATE_ABOVE", False)),
          skip_taskbar(XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False)),
          skip_pager(XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)),
          active_window(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)),
          work_area(XInternAtom(d, "_NET_WORKAREA", False)),
          supporting_check(XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False)),
          move_resize(XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False)) {}
};

// A property of 32-bit items as longs (Xlib's format 32), empty when absent.
std::vector<long> long_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // The length counts 32-bit units, so at most 1024 items are read. Success alone is not enough:
    // an absent property, or one of another type, also returns Success, with a different actual
    // type and no items to use.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        actual == type && format == 32 && data) {
        // Format 32 means an array of C longs in memory, 8 bytes each on a 64-bit system though
        // the wire carries 4; reading it as 32-bit integers would give every item's halves as
        // separate values.
        const auto* items = reinterpret_cast<const long*>(data);
        values.assign(items, items + count);
    }
    // Freed outside the check, as Xlib may hand over a buffer even when the type or format was
    // refused.
    if (data) XFree(data);
    return values;
}

// Asks the server afresh on each call, so a manager that starts or ends between two changes is
// noticed. It costs one or two round trips. When the named window no longer exists, the BadWindow
// error goes to the process's handler and the empty list reads as "no manager".
bool window_manager_runs(Display* display, const CornerAtoms& atoms) {
    const auto named = long_property(display, DefaultRootWindow(display), atoms.supporting_check, XA_WINDOW);
    if (named.size() != 1 || named[0] == 0) return false;
    // A manager that has gone leaves its property behind: its window must name itself too.
    const auto own = long_property(display, static_cast<Window>(named[0]), atoms.supporting_check, XA_WINDOW);
    return own.size() == 1 && own[0] == named[0];
}

// The scale from the resource string Xlib read when the connection opened, so a later change shows
// only on a new connection. The string belongs to the display and is not freed here.
double xft_scale(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (!resources) return 1.0;
    const std::string_view text(resources);
    const auto at = text.find("Xft.dpi:");
    if (at == std::string_view::npos) return 1.0;
    // The 8 skips "Xft.dpi:" itself, and atof passes over the blanks after it and stops at the
    // line's end. "Xft.dpi: 144" gives 144 / 96 = 1.5; text that is no number gives 0 and so a
    // scale of 1.
    const double dpi = std::atof(std::string(text.substr(at + 8, 16)).c_str());
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

// The part two areas share, or the whole of `a` when they share nothing, so the order of the
// arguments matters. A monitor at 1920,0 of 1920x1080 and a work area at 0,0 of 3840x1040 give
// 1920,0 of 1920x1040.
ScreenArea intersect(const ScreenArea& a, const ScreenArea& b) {
    const double left = std::max(a.x, b.x);
    const double top = std::max(a.y, b.y);
    const double right = std::min(a.x + a.width, b.x + b.width);
    const double bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return a;
    return ScreenArea{left, top, right - left, bottom - top};
}

class X11MonitorInfo final : public MonitorInfoSource {
public:
    explicit X11MonitorInfo(std::unique_ptr<x11::Connection> connection)
        : connection_(std::move(connection)), atoms_(connection_->get()) {}

    // Gives an empty list when the connection is lost. Coordinates are root window pixels and are
    // not divided by the scale, which is only reported beside them.
    std::vector<MonitorInfo> list_monitors() override {
        Display* display = connection_->get();
        if (connection_->lost()) return {};
        x11::ErrorTrap trap(display);
        const Window root = DefaultRootWindow(display);
        // The first desktop's work area: the window manager's docks and panels left out.
        const auto work = long_property(display, root, atoms_.work_area, XA_CARDINAL);
        const auto settings = x11::load_display_settings();
        const double server_scale = xft_scale(display);
        int count = 0;
        // True asks for active monitors only. The array is Xlib's and goes back through
        // XRRFreeMonitors after the loop has copied what it needs.
        XRRMonitorInfo* found = XRRGetMonitors(display, root, True, &count);
        std::vector<MonitorInfo> monitors;
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& info = found[i];
            MonitorInfo monitor;
            if (char* name = XGetAtomName(display, info.name)) {
                monitor.name = name;
                XFree(name);
            }
            monitor.monitor = ScreenArea{static_cast<double>(info.x), static_cast<double>(info.y),
                                         static_cast<double>(info.width), static_cast<double>(info.height)};
            monitor.work = monitor.monitor;
            // The property holds four numbers for each desktop: x, y, width, height. One rectangle
            // spans all the monitors, so it is cut down to each; without it the work area stays
            // the whole monitor.
            if (work.size() >= 4) {
                const ScreenArea area{static_cast<double>(work[0]), static_cast<double>(work[1]),
                                      static_cast<double>(work[2]), static_cast<double>(work[3])};
                monitor.work = intersect(monitor.monitor, area);
            }
            monitor.scale = server_scale;
            if (settings) {
                // A positive scale set for this monitor's name wins over the server-wide one; zero
                // or a negative value is passed over.
                if (const auto scale = settings->display(monitor.name).scale; scale && *scale > 0) monitor.scale = *scale;
            }
            monitors.push_back(std::move(monitor));
        }
        if (found) XRRFreeMonitors(found);
        return monitors;
    }

    std::optional<std::array<double, 2>> cursor_position() override {
        const auto pointer = query_pointer();
        if (!pointer) return std::nullopt;
        return std::array<double, 2>{static_cast<double>(pointer->x), static_cast<double>(pointer->y)};
    }

    bool pointer_buttons_up() override {
        // Looks at the left and right buttons only: a held middle button still counts as up.
        const auto pointer = query_pointer();
        // A pointer that cannot be read holds no button.
        return !pointer || (pointer->mask & (Button1Mask | Button3Mask)) == 0;
    }

private:
    struct Pointer {
        int x = 0;
        int y = 0;
        unsigned int mask = 0;
    };

    std::optional<Pointer> query_pointer() {
        Display* display = connection_->get();
        if (connection_->lost()) return std::nullopt;
        Window root = 0;
        Window child = 0;
        Pointer pointer;
        int window_x = 0;
        int window_y = 0;
        // Fails when the pointer is on another screen of the server, where its coordinates would
        // mean nothing for this root window.
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &pointer.x, &pointer.y, &window_x,
                           &window_y, &pointer.mask)) {
            return std::nullopt;
        }
        return pointer;
    }

    std::unique_ptr<x11::Connection> connection_;
    CornerAtoms atoms_;
};

class X11WindowPlacement final : public WindowPlacement {
public:
    X11WindowPlacement(std::unique_ptr<x11::Connection> connection, Window window)
        : connection_(std::move(connection)), atoms_(connection_->get()), window_(window) {}

    std::optional<ScreenArea> window_rect() override {
        Display* display = connection_->get();
        if (connection_->lost()) return std::nullopt;
        x11::ErrorTrap trap(display);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window_, &attributes)) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = 0;
        // The attributes' own x and y are relative to the parent, which is the manager's frame
        // once it has reparented the window. Translating the inside's corner 0,0 to the root gives
        // the true place in both cases.
        if (!XTranslateCoordinates(display, window_, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
            return std::nullopt;
        }
        if (trap.error()) return std::nullopt;
        return ScreenArea{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                          static_cast<double>(attributes.height)};
    }

    std::optional<SavedPlacement> save_placement() override {
        // Called before this method makes its own trap: traps are kept by display, so the end of
        // the inner one would erase the outer one's record. It also covers the lost connection,
        // giving nothing then.
        const auto rect = window_rect();
        if (!rect) return std::nullopt;
        Display* display = connection_->get();
        x11::ErrorTrap trap(display);
        const auto states = long_property(display, window_, atoms_.state, XA_ATOM);
        const auto has = [&](Atom atom) { return std::ranges::find(states, static_cast<long>(atom)) != states.end(); };
        // A window maximised in one direction only does not count as maximised, since both atoms
        // must be present.
        SavedPlacement saved{
            .normal = *rect,
            .maximised = has(atoms_.maximised_vert) && has(atoms_.maximised_horz),
            .above = has(atoms_.above),
            .skip_taskbar = has(atoms_.skip_taskbar),
            .skip_pager = has(atoms_.skip_pager),
            .takes_focus = true,
        };
        // A window without hints, or whose hints leave the input flag unset, keeps the default
        // above: it takes focus.
        if (XWMHints* hints = XGetWMHints(display, window_)) {
            if (hints->flags & InputHint) saved.takes_focus = hints->input != False;
            XFree(hints);
        }
        if (const auto error = trap.error()) {
            log::debug(kCornerLog, "window: its placement cannot be read: {}", *error);
            return std::nullopt;
        }
        return saved;
    }

    void make_corner_window(const ScreenArea& rect) override {
        Display* display = connection_->get();
        if (connection_->lost()) return;
        x11::ErrorTrap trap(display);
        set_takes_focus(false);
        // The maximised and full-screen states go before the move, since a manager decides the
        // size of a window in either state and could ignore or override the rectangle.
        set_state(kRemove, atoms_.maximised_vert, atoms_.maximised_horz);
        set_state(kRemove, atoms_.full_screen, 0);
        set_state(kAdd, atoms_.above, 0);
        set_state(kAdd, atoms_.skip_taskbar, atoms_.skip_pager);
        move_resize(rect);
        XRaiseWindow(display, window_);
        XFlush(display);
    }

    void place_topmost(const ScreenArea& rect) override {
        Display* display = connection_->get();
        if (connection_->lost()) return;
        x11::ErrorTrap trap(display);
        move_resize(rect);
        XRaiseWindow(display, window_);
        XFlush(display);
    }

    void restore_placement(const SavedPlacement& saved) override {
        Display* display = connection_->get();
        if (connection_->lost()) return;
        x11::ErrorTrap trap(display);
        set_state(saved.above ? kAdd : kRemove, atoms_.above, 0);
        set_state(saved.skip_taskbar ? kAdd : kRemove, atoms_.skip_taskbar, 0);
        set_state(saved.skip_pager ? kAdd : kRemove, atoms_.skip_pager, 0);
        // The focus hint is back before activate asks for the focus, as a manager may refuse it to
        // a window whose hint says it takes no input.
        set_takes_focus(saved.takes_focus);
        // The plain rectangle comes before the maximising, so that the manager has it to return to
        // when the user later un-maximises the window.
        move_resize(saved.normal);
        if (saved.maximised) set_state(kAdd, atoms_.maximised_vert, atoms_.maximised_horz);
        activate();
        XFlush(display);
    }

private:
    // Through the window manager when one runs (it owns a managed window's state); otherwise the
    // property itself, which is what a manager that starts later reads.
    void set_state(long action, Atom first, Atom second) {
        Display* display = connection_->get();
        if (window_manager_runs(display, atoms_)) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window_;
            event.xclient.message_type = atoms_.state;
            event.xclient.format = 32;
            event.xclient.data.l[0] = action;
            event.xclient.data.l[1] = static_cast<long>(first);
            event.xclient.data.l[2] = static_cast<long>(second);
            event.xclient.data.l[3] = kSourcePager;
            XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            return;
        }
        auto states = long_property(display, window_, atoms_.state, XA_ATOM);
        for (const Atom atom : {first, second}) {
            if (atom == 0) continue;
            // Removed before it is added, so a state already set is not listed twice: adding A to
            // {A, B} gives {B, A}.
            std::erase(states, static_cast<long>(atom));
            if (action == kAdd) states.push_back(static_cast<long>(atom));
        }
        XChangeProperty(display, window_, atoms_.state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    }

    // Reads the hints, changes the input field and writes them all back, because XSetWMHints
    // replaces the whole property and would otherwise lose the icon or the urgency mark. Without
    // hints it starts from a zeroed set, which is not Xlib's to free.
    void set_takes_focus(bool takes) {
        Display* display = connection_->get();
        XWMHints* hints = XGetWMHints(display, window_);
        XWMHints fresh{};
        XWMHints& used = hints ? *hints : fresh;
        used.flags |= InputHint;
        used.input = takes ? True : False;
        XSetWMHints(display, window_, &used);
        if (hints) XFree(hints);
    }

    // The inside of the window goes to the rectangle, whatever frame the manager puts around it.
    void move_resize(const ScreenArea& rect) {
        Display* display = connection_->get();
        const auto [x, y, width, height] = whole_pixels(rect);
        // X refuses a width or height of 0 with BadValue, so a rectangle that rounds to nothing
        // becomes one pixel.
        const int w = std::max(width, 1);
        const int h = std::max(height, 1);
        if (!window_manager_runs(display, atoms_)) {
            XMoveResizeWindow(display, window_, x, y, static_cast<unsigned int>(w), static_cast<unsigned int>(h));
            return;
        }
        // Bits 8 to 11 say that x, y, width and height are all given; the gravity sits in the low
        // byte and the source from bit 12. With StaticGravity (10) and source 2 the first item is
        // 0x2F0A. Static gravity is what makes x and y mean the window's inside rather than its
        // frame's corner.
        constexpr long kAllFour = (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = atoms_.move_resize;
        event.xclient.format = 32;
        event.xclient.data.l[0] = StaticGravity | kAllFour | (kSourcePager << 12);
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        event.xclient.data.l[3] = w;
        event.xclient.data.l[4] = h;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }

    void activate() {
        Display* display = connection_->get();
        if (!window_manager_runs(display, atoms_)) {
            XRaiseWindow(display, window_);
            // The server answers BadMatch when the window is not viewable; the trap held by
            // restore_placement takes that error.
            XSetInputFocus(display, window_, RevertToParent, CurrentTime);
            return;
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = atoms_.active_window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = kSourcePager;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }

    // Declared before the atoms, because members are initialised in this order and the atoms are
    // looked up through the connection.
    std::unique_ptr<x11::Connection> connection_;
    CornerAtoms atoms_;
    Window window_;
};

}  // namespace

std::shared_ptr<MonitorInfoSource> system_monitor_info() {
    auto connection = x11::Connection::open();
    if (!connection) {
        log::warn(kCornerLog, "window: the monitors cannot be read: {}", connection.error().chain_text());
        return nullptr;
    }
    return std::make_shared<X11MonitorInfo>(std::move(*connection));
}

// Window ids are the server's, so one made on another connection works on this one. The id is not
// checked here beyond 0: a window that has gone shows later, as a failed read or a change without
// effect.
std::shared_ptr<WindowPlacement> system_window_placement(std::uintptr_t native_window) {
    if (native_window == 0) return nullptr;
    auto connection = x11::Connection::open();
    if (!connection) {
        log::warn(kCornerLog, "window: its placement cannot be changed: {}", connection.error().chain_text());
        return nullptr;
    }
    return std::make_shared<X11WindowPlacement>(std::move(*connection), static_cast<Window>(native_window));
}

}  // namespace corvane::platform

/*
 * Asks the window manager about itself and our windows through X properties, and sends it one kind
 * of request. The property questions go through read_longs, which turns a missing or wrongly typed
 * property into none, so each caller only decides what none means for it. request_frame_extents is
 * the one function that waits: it clears old notices from the event queue, sends its message, then
 * polls the connection until a new notice or the deadline. work_area cuts a RandR monitor to the
 * manager's area and falls back step by step when either is missing. Nothing is kept between
 * calls.
 */
#include "linux/x11_window_manager.hpp"

#include <poll.h>

#include <algorithm>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace corvane::platform::x11 {

namespace {

// Up to `most` 32-bit items of a property as longs; none when it is missing or of another type.
std::optional<std::vector<long>> read_longs(Display* display, Window window, Atom property, Atom type, long most) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so `most` is a number of items and not of bytes.
    const int got = XGetWindowProperty(display, window, property, 0, most, False, type, &actual, &format, &count, &after, &data);
    std::optional<std::vector<long>> values;
    // Success alone proves little: a missing property, or one of another type, also returns
    // Success, with no items to read.
    if (got == Success && data != nullptr && actual == type && format == 32) {
        // Xlib gives items of format 32 as C longs, which take 8 bytes each on 64-bit Linux, so
        // the data must not be read as 32-bit integers.
        const auto* items = reinterpret_cast<const long*>(data);
        values.emplace(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
}

// The order of the arguments matters: when the two do not overlap the result is `a`, not an empty
// rectangle. A monitor at 0..1920 and an area starting at 1920 leave a width of 0, so the monitor
// comes back whole.
ScreenRect intersection(ScreenRect a, ScreenRect b) {
    const ScreenRect cut{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (cut.width() <= 0 || cut.height() <= 0) return a;
    return cut;
}

// The right and bottom edges lie outside, so of two monitors at 0..1920 and 1920..3840 only the
// second holds x = 1920.
bool holds(ScreenRect rect, std::pair<int, int> point) {
    return rect.left <= point.first && point.first < rect.right && rect.top <= point.second && point.second < rect.bottom;
}

// The monitors RandR knows, the primary one first; empty without RandR's monitors.
std::vector<ScreenRect> monitors(Display* display) {
    std::vector<ScreenRect> found;
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base)) return found;
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (infos == nullptr) return found;
    for (int i = 0; i < count; ++i) {
        const ScreenRect rect{infos[i].x, infos[i].y, infos[i].x + infos[i].width, infos[i].y + infos[i].height};
        if (infos[i].primary) {
            // work_area takes the front as its default monitor; the others keep RandR's order
            // behind it.
            found.insert(found.begin(), rect);
        } else {
            found.push_back(rect);
        }
    }
    XRRFreeMonitors(infos);
    return found;
}

// The manager's work area of the current desktop, or none.
std::optional<ScreenRect> manager_work_area(Display* display) {
    const Window root = DefaultRootWindow(display);
    // The property holds x, y, width and height for each desktop in turn, so 1024 items cover 256
    // desktops.
    const auto areas = read_longs(display, root, XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL, 1024);
    if (!areas || areas->size() < 4) return std::nullopt;
    std::size_t desktop = 0;
    if (const auto current = read_longs(display, root, XInternAtom(display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 1);
        current && !current->empty() && (*current)[0] >= 0) {
        desktop = static_cast<std::size_t>((*current)[0]);
    }
    // A desktop beyond the list uses the first area: with 8 items, desktop 2 would need 12, so it
    // becomes 0.
    if ((desktop + 1) * 4 > areas->size()) desktop = 0;
    const long* area = areas->data() + desktop * 4;
    return ScreenRect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[0] + area[2]),
                      static_cast<int>(area[1] + area[3])};
}

struct PropertyWanted {
    Window window;
    Atom atom;
};

// Xlib calls this while it searches the queue, so it must not call Xlib itself. A deleted property
// is no answer, hence the check for a new value.
Bool is_wanted_property(Display*, XEvent* event, XPointer argument) {
    const auto* wanted = reinterpret_cast<const PropertyWanted*>(argument);
    return event->type == PropertyNotify && event->xproperty.window == wanted->window && event->xproperty.atom == wanted->atom &&
                   event->xproperty.state == PropertyNewValue
               ? True
               : False;
}

}  // namespace

bool manager_supports(Display* display, const char* hint) {
    const Window root = DefaultRootWindow(display);
    const auto check = read_longs(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 1);
    if (!check || check->empty() || (*check)[0] == 0) return false;
    const auto supported = read_longs(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 4096);
    if (!supported) return false;
    // read_longs gives atoms as longs, so the hint's atom is converted to match.
    const auto wanted = static_cast<long>(XInternAtom(display, hint, False));
    return std::ranges::find(*supported, wanted) != supported->end();
}

std::optional<FrameExtents> frame_extents(Display* display, unsigned long window) {
    const auto values = read_longs(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 4);
    if (!values || values->size() < 4) return std::nullopt;
    // A frame is a few pixels to a title bar; anything else is no frame anyone draws.
    constexpr long kLargestSide = 4096;
    // One side out of range discards all four values, as a partly believed frame would misplace
    // the window.
    for (const long v : *values) {
        if (v < 0 || v > kLargestSide) return std::nullopt;
    }
    return FrameExtents{static_cast<int>((*values)[0]), static_cast<int>((*values)[1]), static_cast<int>((*values)[2]),
                        static_cast<int>((*values)[3])};
}

bool request_frame_extents(Display* display, unsigned long window, std::chrono::milliseconds limit) {
    if (!manager_supports(display, "_NET_REQUEST_FRAME_EXTENTS")) return true;
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    // An answer to an earlier request that came late must not count for this one.
    XSync(display, False);
    PropertyWanted wanted{window, extents};
    // Each call removes one matching notice and leaves every other event queued; the loop ends
    // when none is left.
    for (XEvent stale{}; XCheckIfEvent(display, &stale, is_wanted_property, reinterpret_cast<XPointer>(&wanted));) {
    }
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(display);
    // Fixed once, so unrelated events that wake the poll cannot lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        XEvent answer{};
        // The queue is searched before the time is checked, so an answer that arrives during the
        // last poll still counts.
        if (XCheckIfEvent(display, &answer, is_wanted_property, reinterpret_cast<XPointer>(&wanted))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The cast above drops the fraction: 3.7 ms left reads as 3, and the added 1 keeps the
        // poll from waking early and spinning.
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        XEventsQueued(display, QueuedAfterReading);
    }
}

bool iconic(Display* display, unsigned long window) {
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    // WM_STATE is both the property's name and its type. The first item is the state; without the
    // property the window counts as not minimised.
    const auto state = read_longs(display, window, wm_state, wm_state, 2);
    return state && !state->empty() && (*state)[0] == IconicState;
}

std::optional<ScreenRect> work_area(Display* display, std::optional<std::pair<int, int>> point) {
    const int screen = DefaultScreen(display);
    const ScreenRect whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
    if (whole.width() <= 0 || whole.height() <= 0) return std::nullopt;
    const auto known = monitors(display);
    ScreenRect monitor = known.empty() ? whole : known.front();
    if (point) {
        const auto holder = std::ranges::find_if(known, [&](ScreenRect rect) { return holds(rect, *point); });
        if (holder != known.end()) monitor = *holder;
    }
    // A monitor at 1920..3840 by 0..1080 and an area of 0..3840 by 27..1080 give 1920..3840 by
    // 27..1080.
    const auto managed = manager_work_area(display);
    return managed ? intersection(monitor, *managed) : monitor;
}

}  // namespace corvane::platform::x11

/*
 * Looks at an X display and acts on it over one connection, which the constructor opens and every
 * TrayScreen method uses, so ok() has to be checked first. Windows are found by walking the tree
 * down from the root, since a window manager or a tray may have put them inside its own windows.
 * Each lookup answers for one moment and gives nothing when a window has gone; the waiting
 * functions repeat such lookups until one succeeds or time runs out. Rectangles and colour centres
 * are in screen coordinates, so they can be passed straight to the pointer methods.
 */
#include "tray_screen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "corvane/tray/tray_icon_picture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace corvane::tray::testing {

namespace {

constexpr int kDeepest = 5;  // root, frame, the frame's parts, the client, a docked icon's sockets

// Waits (30 s at most) until `found` gives something, looking every few milliseconds.
template <typename T>
std::optional<T> within_30s(const std::function<std::optional<T>()>& found) {
    // The deadline is only looked at between tries, so a slow `found` can run past it. Callers
    // spell out T because it cannot be deduced from a lambda.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto thing = found()) return thing;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Visits the descendants of `window`, not the window itself, each parent before its children.
// Started at depth 0 with kDeepest 5, the calls run at depths 0 to 4 and so reach five levels
// down.
void each_window(Display* display, Window window, int depth, const std::function<void(Window)>& visit) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that vanished during the walk ends up here, and only its own branch is skipped.
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
    // Copied so that Xlib's array is freed before the recursion. A childless window gives a null
    // pointer and a count of 0, hence an empty list.
    const std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    for (const auto child : list) {
        visit(child);
        if (depth + 1 < kDeepest) each_window(display, child, depth + 1, visit);
    }
}

// Reads at most 64 values of a property. A missing property, another type or another format gives
// nullopt, while a property without items gives an empty vector, so callers check the size too.
std::optional<std::vector<long>> longs(Display* display, Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::vector<long>> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && actual == type && format == 32) {
        // Xlib hands out 32-bit property items as C longs, even where a long has 64 bits; reading
        // them as 32-bit integers would split the values there.
        const auto* items = reinterpret_cast<const long*>(data);
        values.emplace(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
}

bool of_icon_class(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    // Matches the instance name, not the class name, and has to be worked out before the strings
    // are freed.
    const bool icon = hint.res_name != nullptr && std::string(hint.res_name) == "corvane";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return icon;
}

}  // namespace

std::optional<std::pair<int, int>> Shot::centre_of(std::uint32_t colour) const {
    // The box starts inside out, so the first match sets all four sides and right stays at -1 when
    // there is none. With x = 100 and matches in columns 10 to 19, the centre is 100 + 29 / 2 =
    // 114.
    int left = width, top = height, right = -1, bottom = -1;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            if (at(column, row) != colour) continue;
            left = std::min(left, column);
            right = std::max(right, column);
            top = std::min(top, row);
            bottom = std::max(bottom, row);
        }
    }
    if (right < 0) return std::nullopt;
    return std::pair(x + (left + right) / 2, y + (top + bottom) / 2);
}

std::vector<std::uint8_t> Shot::rgb() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pixels.size() * 3);
    for (const auto pixel : pixels) {
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 16));
        bytes.push_back(static_cast<std::uint8_t>(pixel >> 8));
        bytes.push_back(static_cast<std::uint8_t>(pixel));
    }
    return bytes;
}

bool shows_icon(const Shot& icon, std::uint8_t kind, std::uint32_t colour) {
    const int side = std::min(icon.width, icon.height);
    if (side <= 0) return false;
    const auto picture = draw_tray_icon(static_cast<std::uint32_t>(side), kind, colour);
    // Centres the square in a socket that may not be square: 30 by 24 gives side 24, left 3 and
    // top 0.
    const int left = (icon.width - side) / 2;
    const int top = (icon.height - side) / 2;
    // This holds only if the icon picture is transparent in that corner and the background is one
    // flat colour.
    const std::uint32_t background = icon.at(0, 0);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const auto* pixel = &picture[(static_cast<std::size_t>(y) * side + x) * 4];
            const int alpha = pixel[3];
            const auto shown = icon.at(left + x, top + y);
            for (int c = 0; c < 3; ++c) {
                const int under = static_cast<int>((background >> (8 * c)) & 0xFF);
                // Byte c of the picture is compared with bits 8 * c of 0xRRGGBB, so its bytes run
                // blue, green, red, alpha, with colours not premultiplied. A value of 200 at alpha
                // 128 over 100 gives 100 + 49 = 149, and 147 to 151 pass.
                const int wanted = (pixel[c] * alpha + 127) / 255 + under * (255 - alpha) / 255;
                if (std::abs(static_cast<int>((shown >> (8 * c)) & 0xFF) - wanted) > 2) return false;
            }
        }
    }
    return true;
}

TrayScreen::TrayScreen(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    // A window that goes between two requests is no failure of the test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

TrayScreen::~TrayScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<unsigned long> TrayScreen::shown_window(const std::string& title, bool menu) {
    std::optional<unsigned long> found;
    each_window(display_, DefaultRootWindow(display_), 0, [&](Window window) {
        // each_window cannot be stopped early, so the first match is kept and the remaining visits
        // do nothing.
        if (found) return;
        XWindowAttributes attributes{};
        // IsViewable also requires every ancestor to be mapped, so a window inside a hidden frame
        // does not count.
        if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) return;
        if ((attributes.override_redirect != 0) != menu) return;
        char* name = nullptr;
        if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
            if (title == name) found = window;
            XFree(name);
        }
    });
    return found;
}

std::optional<unsigned long> TrayScreen::wait_for_window(const std::string& title, bool menu) {
    return within_30s<unsigned long>([&] { return shown_window(title, menu); });
}

std::optional<Shot> TrayScreen::shot(unsigned long window) {
    const auto rect = client_rect(window);
    if (!rect) return std::nullopt;
    // The server refuses this for a window that is not viewable or lies partly off the screen, and
    // the result is then null. Place and picture come from separate requests, so the window may
    // move between them; settled_shot checks for that.
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(rect->width()), static_cast<unsigned>(rect->height()),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Shot shot{.x = rect->left, .y = rect->top, .width = rect->width(), .height = rect->height(), .pixels = {}};
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
    // The tests read the screen many times a second while the programs they watch share the
    // processors: a 32-bit picture in this machine's byte order is read by rows, not a call a pixel.
    const bool rows = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->bytes_per_line >= shot.width * 4;
    for (int row = 0; row < shot.height; ++row) {
        if (rows) {
            // Rows are found by bytes_per_line, which may include padding after the last pixel.
            // The mask drops the unused top byte so that pixels compare equal to 0xRRGGBB.
            const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line);
            for (int column = 0; column < shot.width; ++column) shot.pixels.push_back(line[column] & 0xFFFFFF);
        } else {
            for (int column = 0; column < shot.width; ++column) shot.pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    return shot;
}

std::optional<platform::ScreenRect> TrayScreen::client_rect(unsigned long window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a frame or a socket, so
    // the origin is translated to the root. Right and bottom lie just past the last pixel.
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) return std::nullopt;
    return platform::ScreenRect{x, y, x + attributes.width, y + attributes.height};
}

std::optional<platform::ScreenRect> TrayScreen::parent_rect(unsigned long window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    // The root window has no parent, so asking for its parent's rectangle ends in nullopt.
    return client_rect(parent);
}

std::optional<platform::ScreenRect> TrayScreen::framed_rect(unsigned long window) {
    auto rect = client_rect(window);
    if (!rect) return std::nullopt;
    // The property lists left, right, top, bottom. A client at 100,100 to 400,300 with extents 5,
    // 5, 25, 5 becomes 95,75 to 405,305. Without the property the client area itself is returned.
    if (const auto extents = longs(display_, window, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
        rect->left -= static_cast<int>((*extents)[0]);
        rect->right += static_cast<int>((*extents)[1]);
        rect->top -= static_cast<int>((*extents)[2]);
        rect->bottom += static_cast<int>((*extents)[3]);
    }
    return rect;
}

platform::ScreenRect TrayScreen::work_area() {
    const int screen = DefaultScreen(display_);
    if (const auto area = longs(display_, DefaultRootWindow(display_), "_NET_WORKAREA", XA_CARDINAL); area && area->size() >= 4) {
        const auto& a = *area;
        // The property holds x, y, width and height for each desktop in turn: 0, 30, 1920, 1050
        // becomes 0,30 to 1920,1080.
        return {static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[0] + a[2]), static_cast<int>(a[1] + a[3])};
    }
    return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

bool TrayScreen::iconic(unsigned long window) {
    const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    // The type of this property is the WM_STATE atom itself, and its first item is the state. A
    // window without it counts as not minimised.
    const auto state = longs(display_, window, "WM_STATE", wm_state);
    return state && !state->empty() && (*state)[0] == IconicState;
}

void TrayScreen::minimise(unsigned long window) {
    // This only sends a request to the window manager; XSync does not wait for it to act, so
    // callers have to poll iconic().
    XIconifyWindow(display_, window, DefaultScreen(display_));
    XSync(display_, False);
}

std::vector<unsigned long> TrayScreen::icon_windows() {
    std::vector<unsigned long> found;
    each_window(display_, DefaultRootWindow(display_), 0, [&](Window window) {
        if (of_icon_class(display_, window)) found.push_back(window);
    });
    return found;
}

std::optional<unsigned long> TrayScreen::docked_icon() {
    for (const auto window : icon_windows()) {
        XWindowAttributes attributes{};
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
        if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) continue;
        if (children != nullptr) XFree(children);
        // An icon whose parent is the root is a stray on the desktop, not docked.
        if (parent != root) return window;
    }
    return std::nullopt;
}

std::optional<unsigned long> TrayScreen::wait_for_docked_icon() {
    return within_30s<unsigned long>([&] { return docked_icon(); });
}

std::string TrayScreen::name(unsigned long window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The limit of 4096 counts 32-bit units, so up to 16384 bytes are read. A missing name, or one
    // of another type, gives an empty string.
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
}

void TrayScreen::move(int x, int y) {
    // Screen -1 means the one the pointer is on. The last argument of the XTest calls is a delay
    // in milliseconds, and CurrentTime is 0, so there is none.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void TrayScreen::click(int x, int y, unsigned button) {
    // The pointer has to arrive before the press, as the button event carries no position of its
    // own. XSync returns once the server has handled the events, not once the program clicked has
    // reacted.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

void TrayScreen::click_window(unsigned long window, unsigned button) {
    // Does nothing when the window has gone.
    if (const auto rect = client_rect(window)) click((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2, button);
}

void TrayScreen::press_key(unsigned long keysym) {
    // No modifier is held down, so pass a keysym that its key gives without Shift.
    const auto code = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

std::optional<Shot> settled_shot(TrayScreen& screen, const std::string& title, const std::function<bool(const Shot&)>& wanted) {
    return within_30s<Shot>([&]() -> std::optional<Shot> {
        const auto window = screen.shown_window(title);
        if (!window) return std::nullopt;
        const auto framed = screen.framed_rect(*window);
        auto shot = screen.shot(*window);
        if (!framed || !shot || !wanted(*shot)) return std::nullopt;
        // Only place, size and frame are read again after the pause, not the pixels. Any
        // difference, or a window that has gone, drops this try, and the next one starts again
        // from the title.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto after = screen.client_rect(*window);
        if (screen.framed_rect(*window) != framed || !after || after->left != shot->x || after->top != shot->y ||
            after->width() != shot->width || after->height() != shot->height) {
            return std::nullopt;
        }
        return shot;
    });
}

}  // namespace corvane::tray::testing

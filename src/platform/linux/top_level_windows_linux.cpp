#include "linux/top_level_windows_linux.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"
#include "linux/picture_scaling.hpp"
#include "linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>

// Top-level windows on an X server with an EWMH window manager (openbox, say). What Windows keeps
// in a window's styles, X11 spreads over the ICCCM and EWMH properties:
// - the windows, front to back: _NET_CLIENT_LIST_STACKING read backwards;
// - shown: the ICCCM WM_STATE is Normal or Iconic (a minimised window stays "shown", as on
//   Windows); minimised: Iconic, or _NET_WM_STATE_HIDDEN;
// - the owner: WM_TRANSIENT_FOR; disabled: a shown modal window (_NET_WM_STATE_MODAL) it owns;
// - tool windows: the utility, toolbar, menu and other helper window types, panels (as the
//   taskbar is a tool window), and windows kept out of task lists (_NET_WM_STATE_SKIP_TASKBAR);
//   never activated: input hint false and no WM_TAKE_FOCUS;
// - the class: WM_CLASS, except that the desktop window type stands for "Progman" and the dock
//   (a panel) for "Shell_TrayWnd";
// - the process: _NET_WM_PID, its program /proc/PID/exe; programs carry no description;
// - hung: a program that takes _NET_WM_PING and does not answer one in time;
// - the keyboard: _NET_ACTIVE_WINDOW; an activation counts once the server's focus and the
//   stacking order agree with it; there are no input queues to join for a forced one;
// - moving: _NET_MOVERESIZE_WINDOW with static gravity; Alt held: the server's key map;
// - closing: WM_DELETE_WINDOW sent to the program itself, as Windows posts WM_CLOSE to it, or,
//   for a program that takes no such request, _NET_CLOSE_WINDOW to the window manager;
// - pictures: the window's own contents, kept off-screen by the Composite extension so that
//   covered parts come out too, or the screen's.
namespace corvane::platform {
namespace {

constexpr long kWithdrawnState = 0;
constexpr long kNormalState = 1;
constexpr long kIconicState = 3;
constexpr std::size_t kTitleCharacters = 511;
// A request to the window manager is looked at again after this.
constexpr auto kManagerPoll = std::chrono::milliseconds(5);
// An activation the window manager has not carried out is asked for again after this.
constexpr auto kActivationRepeat = std::chrono::milliseconds(100);
// Owner chains longer than this are taken as loops.
constexpr int kOwnerChainLimit = 32;

struct WindowListAtoms {
    Atom client_list_stacking = 0;
    Atom active_window = 0;
    Atom wm_name = 0;
    Atom utf8_string = 0;
    Atom wm_pid = 0;
    Atom wm_state = 0;
    Atom net_wm_state = 0;
    Atom state_hidden = 0;
    Atom state_modal = 0;
    Atom state_skip_taskbar = 0;
    Atom state_above = 0;
    Atom state_fullscreen = 0;
    Atom request_frame_extents = 0;
    Atom frame_extents = 0;
    Atom supported = 0;
    Atom moveresize_window = 0;
    Atom window_type = 0;
    Atom type_desktop = 0;
    Atom type_dock = 0;
    Atom wm_protocols = 0;
    Atom delete_window = 0;
    Atom take_focus = 0;
    Atom ping = 0;
    Atom close_window = 0;
    Atom change_state = 0;
    Atom supporting_wm_check = 0;
    std::vector<Atom> tool_types;
};

WindowListAtoms intern_atoms(::Display* display) {
    const char* names[] = {
        "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
        "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MODAL", "_NET_WM_STATE_SKIP_TASKBAR",
        "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "WM_PROTOCOLS",
        "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "_NET_CLOSE_WINDOW", "WM_CHANGE_STATE",
        "_NET_SUPPORTING_WM_CHECK", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN", "_NET_REQUEST_FRAME_EXTENTS",
        "_NET_FRAME_EXTENTS", "_NET_SUPPORTED", "_NET_MOVERESIZE_WINDOW",
        // Helper windows that never stand for a program.
        "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_WINDOW_TYPE_DND"};
    constexpr int kCount = sizeof names / sizeof names[0];
    Atom atoms[kCount] = {};
    XInternAtoms(display, const_cast<char**>(names), kCount, False, atoms);
    WindowListAtoms a;
    a.client_list_stacking = atoms[0];
    a.active_window = atoms[1];
    a.wm_name = atoms[2];
    a.utf8_string = atoms[3];
    a.wm_pid = atoms[4];
    a.wm_state = atoms[5];
    a.net_wm_state = atoms[6];
    a.state_hidden = atoms[7];
    a.state_modal = atoms[8];
    a.state_skip_taskbar = atoms[9];
    a.window_type = atoms[10];
    a.type_desktop = atoms[11];
    a.type_dock = atoms[12];
    a.wm_protocols = atoms[13];
    a.delete_window = atoms[14];
    a.take_focus = atoms[15];
    a.ping = atoms[16];
    a.close_window = atoms[17];
    a.change_state = atoms[18];
    a.supporting_wm_check = atoms[19];
    a.state_above = atoms[20];
    a.state_fullscreen = atoms[21];
    a.request_frame_extents = atoms[22];
    a.frame_extents = atoms[23];
    a.supported = atoms[24];
    a.moveresize_window = atoms[25];
    a.tool_types.assign(atoms + 26, atoms + kCount);
    return a;
}

bool contains(const std::vector<unsigned long>& values, unsigned long value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A 32-bit property's values; none when the window has no such property of that type.
std::optional<std::vector<unsigned long>> read_longs(::Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format,
                                          &count, &after, &data);
    if (status != Success || actual_type != type || format != 32) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands 32-bit items out as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    std::vector<unsigned long> result(values, values + count);
    XFree(data);
    return result;
}

std::optional<std::string> read_text_bytes(::Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format,
                                          &count, &after, &data);
    if (status != Success || actual_type != type || format != 8) {
        if (data) XFree(data);
        return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return result;
}

// Text another program wrote, made safe to pass on: each bad UTF-8 sequence becomes one U+FFFD,
// and it ends at a NUL and after `limit` characters.
std::string clean_text(std::string_view bytes, std::size_t limit) {
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string result;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < bytes.size() && characters < limit; ++characters) {
        const auto c = decode_utf8(bytes, at);
        if (c.valid) {
            result.append(bytes.substr(at, c.length));
        } else {
            append_utf8(result, kReplacementCharacter);
        }
        at += c.length;
    }
    return result;
}

std::optional<ScreenRect> intersection(const ScreenRect& a, const ScreenRect& b) {
    const ScreenRect cut{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                         std::min(a.bottom, b.bottom)};
    if (cut.left >= cut.right || cut.top >= cut.bottom) return std::nullopt;
    return cut;
}

std::int64_t area_of(const ScreenRect& r) { return std::int64_t(r.right - r.left) * (r.bottom - r.top); }

// The distance between two rectangles, squared (0 when they touch or overlap).
std::int64_t distance_squared(const ScreenRect& a, const ScreenRect& b) {
    const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t(b.left) - a.right + 1, std::int64_t(a.left) - b.right + 1});
    const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t(b.top) - a.bottom + 1, std::int64_t(a.top) - b.bottom + 1});
    return dx * dx + dy * dy;
}

// The pixels of an image as BGRA bytes.
std::vector<std::uint8_t> image_to_bgra(XImage* image) {
    const auto width = static_cast<std::size_t>(image->width);
    const auto height = static_cast<std::size_t>(image->height);
    std::vector<std::uint8_t> pixels(width * height * 4);
    const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                       image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* out = pixels.data() + y * width * 4;
        if (plain) {
            std::copy_n(reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line, width * 4, out);
            continue;
        }
        for (std::size_t x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            const auto channel = [pixel](unsigned long mask) -> std::uint8_t {
                if (mask == 0) return 0;
                int shift = 0;
                while (((mask >> shift) & 1) == 0) ++shift;
                const unsigned long top = mask >> shift;
                return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
            };
            out[x * 4] = channel(image->blue_mask);
            out[x * 4 + 1] = channel(image->green_mask);
            out[x * 4 + 2] = channel(image->red_mask);
            out[x * 4 + 3] = 0;
        }
    }
    return pixels;
}

class X11TopLevelWindows final : public TopLevelWindows {
public:
    X11TopLevelWindows(std::string display_name, X11WindowTimes times)
        : display_name_(std::move(display_name)), times_(times) {}

    std::vector<WindowHandle> list() override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return {};
        return list_locked(d);
    }

    bool exists(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        return d && exists_locked(d, window);
    }

    bool visible(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        return d && visible_locked(d, window);
    }

    bool minimized(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        return d && minimized_locked(d, window);
    }

    bool enabled(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return true;
        for (const auto other : list_locked(d)) {
            if (other == window || transient_for(d, other) != window) continue;
            if (!visible_locked(d, other)) continue;
            const auto state = read_longs(d, other.value, atoms_.net_wm_state, XA_ATOM);
            if (state && contains(*state, atoms_.state_modal)) return false;
        }
        return true;
    }

    bool hung(WindowHandle window) override {
        std::string name;
        WindowListAtoms atoms;
        {
            const std::lock_guard lock(mutex_);
            auto* d = display();
            if (!d || !takes_protocol(d, window, atoms_.ping)) return false;
            name = connection_->name();
            atoms = atoms_;
        }
        return !answers_ping(name, atoms, window);
    }

    WindowStyle style(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return {};
        WindowStyle style;
        const auto types = read_longs(d, window.value, atoms_.window_type, XA_ATOM).value_or(std::vector<unsigned long>{});
        for (const auto type : types)
            if (contains(atoms_.tool_types, type) || type == atoms_.type_dock) style.tool_window = true;
        const auto state = read_longs(d, window.value, atoms_.net_wm_state, XA_ATOM);
        if (state && contains(*state, atoms_.state_skip_taskbar)) style.tool_window = true;
        if (XWMHints* hints = XGetWMHints(d, window.value)) {
            const bool refuses_input = (hints->flags & InputHint) && !hints->input;
            XFree(hints);
            style.no_activate = refuses_input && !takes_protocol(d, window, atoms_.take_focus);
        }
        return style;
    }

    std::optional<WindowHandle> owner(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return std::nullopt;
        return transient_for(d, window);
    }

    WindowHandle root_owner(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return window;
        WindowHandle at = window;
        for (int step = 0; step < kOwnerChainLimit; ++step) {
            const auto next = transient_for(d, at);
            if (!next || *next == window) break;
            at = *next;
        }
        return at;
    }

    std::optional<bool> cloaked(WindowHandle) override { return std::nullopt; }

    std::string class_name(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return {};
        x11::ErrorTrap trap(d);
        const auto types = read_longs(d, window.value, atoms_.window_type, XA_ATOM);
        if (types && contains(*types, atoms_.type_desktop)) return "Progman";
        if (types && contains(*types, atoms_.type_dock)) return "Shell_TrayWnd";
        XClassHint hint{};
        if (!XGetClassHint(d, window.value, &hint)) return {};
        std::string name = hint.res_class ? clean_text(hint.res_class, 127) : std::string();
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return name;
    }

    std::string title(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return {};
        x11::ErrorTrap trap(d);
        if (const auto name = read_text_bytes(d, window.value, atoms_.wm_name, atoms_.utf8_string))
            return clean_text(*name, kTitleCharacters);
        XTextProperty property{};
        if (!XGetWMName(d, window.value, &property) || !property.value) return {};
        std::string text;
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(d, &property, &list, &count) >= Success && list && count > 0) text = list[0];
        if (list) XFreeStringList(list);
        XFree(property.value);
        return clean_text(text, kTitleCharacters);
    }

    std::optional<std::uint32_t> process_id(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return std::nullopt;
        x11::ErrorTrap trap(d);
        const auto pid = read_longs(d, window.value, atoms_.wm_pid, XA_CARDINAL);
        if (!pid || pid->empty() || pid->front() == 0 || pid->front() > 0xFFFFFFFFul) return std::nullopt;
        return static_cast<std::uint32_t>(pid->front());
    }

    std::optional<std::string> process_image_path(std::uint32_t process_id) override {
        std::error_code error;
        const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", error);
        if (error || path.empty()) return std::nullopt;
        return path.string();
    }

    // Linux programs carry no description of themselves in their files.
    std::optional<std::string> file_description(const std::string&) override { return std::nullopt; }

    std::optional<WindowHandle> foreground() override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return std::nullopt;
        return active_window(d);
    }

    std::optional<ScreenRect> window_rect(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return std::nullopt;
        return window_rect_locked(d, window);
    }

    // The window manager draws the frame around a client; the client's own rectangle is all of
    // the window the host pictures.
    std::optional<ScreenRect> frame_bounds(WindowHandle) override { return std::nullopt; }

    // A minimised client keeps its place in its (unmapped) frame.
    std::optional<ScreenRect> restored_rect(WindowHandle window) override { return window_rect(window); }

    std::optional<ScreenRect> monitor_of(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return std::nullopt;
        const auto rect = window_rect_locked(d, window);
        if (!rect) return std::nullopt;
        return monitor_of_rect_locked(d, *rect);
    }

    std::optional<ScreenRect> monitor_of_rect(const ScreenRect& rect) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return std::nullopt;
        return monitor_of_rect_locked(d, rect);
    }

    bool minimize(WindowHandle window) override {
        {
            const std::lock_guard lock(mutex_);
            auto* d = display();
            if (!d || !exists_locked(d, window)) return false;
            long data[5] = {kIconicState, 0, 0, 0, 0};
            if (!send_to_root(d, window, atoms_.change_state, data)) return false;
        }
        wait_for_manager([this, window](::Display* d) { return minimized_locked(d, window); });
        return true;
    }

    bool restore(WindowHandle window) override {
        {
            const std::lock_guard lock(mutex_);
            auto* d = display();
            if (!d || !exists_locked(d, window)) return false;
            x11::ErrorTrap trap(d);
            // A client maps itself to leave the iconic state (ICCCM 4.1.4); the window manager
            // takes the map request from whoever makes it.
            XMapWindow(d, window.value);
            if (trap.error()) return false;
        }
        return wait_for_manager([this, window](::Display* d) { return !minimized_locked(d, window); });
    }

    bool set_foreground(WindowHandle window) override {
        {
            const std::lock_guard lock(mutex_);
            auto* d = display();
            if (!d || !exists_locked(d, window)) return false;
            if (!read_longs(d, root(d), atoms_.supporting_wm_check, XA_WINDOW)) {
                // No window manager: raise and focus it directly.
                x11::ErrorTrap trap(d);
                XRaiseWindow(d, window.value);
                XSetInputFocus(d, window.value, RevertToParent, CurrentTime);
                return !trap.error();
            }
        }
        // The window manager can lose the request to a window it is mapping just then: it takes
        // the asked-for window as focused already while the server's focus is on its way to the
        // new one, and the new one ends up with the keyboard. So the request goes again until
        // the window has the keyboard (the manager's word and the server's) and the front.
        auto next_request = std::chrono::steady_clock::now();
        bool gone = false;
        const bool settled = wait_for_manager([&](::Display* d) {
            if (!exists_locked(d, window)) return gone = true;
            // The manager's word counts once it has caught up with the focus changes the server
            // reported to it before.
            if (has_input_focus(d, window) && in_front_locked(d, window) && manager_caught_up(d) &&
                active_window(d) == window)
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_request) {
                next_request = now + kActivationRepeat;
                const auto current = active_window(d);
                // Source 2: a pager or task list acting for the user, which window managers obey.
                long data[5] = {2, CurrentTime, static_cast<long>(current ? current->value : 0), 0, 0};
                if (!send_to_root(d, window, atoms_.active_window, data)) return false;
                XFlush(d);
            }
            return false;
        });
        return settled && !gone;
    }

    // X has no input queues to join: the window manager's activation is all there is, and it
    // raises the window it activates.
    bool force_foreground(WindowHandle window) override { return set_foreground(window); }

    Result<void> move_window(WindowHandle window, std::int32_t x, std::int32_t y) override {
        {
            const std::lock_guard lock(mutex_);
            auto* d = display();
            if (!d) return fail("no X display");
            if (!exists_locked(d, window)) return fail("no such window");
            x11::ErrorTrap trap(d);
            if (read_longs(d, root(d), atoms_.supporting_wm_check, XA_WINDOW)) {
                // Static gravity: (x, y) is where the client's own top-left corner goes, whatever
                // frame the window manager draws around it. Source 2, as a pager moving it.
                constexpr long kStaticGravity = 10;
                constexpr long kXAndY = (1L << 8) | (1L << 9);
                long data[5] = {kStaticGravity | kXAndY | (2L << 12), x, y, 0, 0};
                send_to_root(d, window, atoms_.moveresize_window, data);
            } else {
                XMoveWindow(d, window.value, x, y);
            }
            if (const auto error = trap.error()) return fail(Error("the window was not moved", {*error}));
        }
        const bool moved = wait_for_manager([this, window, x, y](::Display* d) {
            const auto rect = window_rect_locked(d, window);
            return rect && rect->left == x && rect->top == y;
        });
        if (!moved) return fail("the window manager did not move the window");
        return {};
    }

    bool alt_held() override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return false;
        char keys[32] = {};
        XQueryKeymap(d, keys);
        for (const KeySym alt : {XK_Alt_L, XK_Alt_R}) {
            const KeyCode code = XKeysymToKeycode(d, alt);
            if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) return true;
        }
        return false;
    }

    bool post_close(WindowHandle window) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d || !exists_locked(d, window)) return false;
        if (takes_protocol(d, window, atoms_.delete_window)) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window.value;
            event.xclient.message_type = atoms_.wm_protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(atoms_.delete_window);
            event.xclient.data.l[1] = CurrentTime;
            x11::ErrorTrap trap(d);
            XSendEvent(d, window.value, False, NoEventMask, &event);
            return !trap.error();
        }
        long data[5] = {CurrentTime, 2, 0, 0, 0};
        return send_to_root(d, window, atoms_.close_window, data);
    }

    Result<BgraPicture> print_window(WindowHandle window, const ScreenRect& window_rect, const ScreenRect& shown,
                                     std::uint32_t width, std::uint32_t height) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return fail("the window did not draw itself: no X display");
        keep_windows_off_screen(d);
        const auto full_width = static_cast<unsigned>(std::max(window_rect.right - window_rect.left, 1));
        const auto full_height = static_cast<unsigned>(std::max(window_rect.bottom - window_rect.top, 1));
        x11::ErrorTrap trap(d);
        XImage* image = XGetImage(d, window.value, 0, 0, full_width, full_height, AllPlanes, ZPixmap);
        const auto error = trap.error();
        if (!image || error) {
            if (image) XDestroyImage(image);
            return fail(Error("the window did not draw itself", {error.value_or("no image")}));
        }
        const auto pixels = image_to_bgra(image);
        XDestroyImage(image);
        const PictureArea area{
            static_cast<std::uint32_t>(std::max(shown.left - window_rect.left, 0)),
            static_cast<std::uint32_t>(std::max(shown.top - window_rect.top, 0)),
            static_cast<std::uint32_t>(std::max(shown.right - shown.left, 0)),
            static_cast<std::uint32_t>(std::max(shown.bottom - shown.top, 0)),
        };
        auto scaled = scale_bgra(pixels, full_width, full_height, area, width, height);
        if (!scaled) return fail(Error("the picture could not be scaled", {scaled.error().chain_text()}));
        return scaled;
    }

    Result<BgraPicture> copy_screen(const ScreenRect& rect, std::uint32_t width, std::uint32_t height) override {
        const std::lock_guard lock(mutex_);
        auto* d = display();
        if (!d) return fail("no screen device context");
        const auto rect_width = static_cast<std::uint32_t>(std::max(rect.right - rect.left, 0));
        const auto rect_height = static_cast<std::uint32_t>(std::max(rect.bottom - rect.top, 0));
        if (rect_width == 0 || rect_height == 0) return fail("the screen could not be copied: an empty rectangle");
        // What lies outside the screen comes out black, as a stretching copy from the screen gives it.
        std::vector<std::uint8_t> pixels(std::size_t(rect_width) * rect_height * 4, 0);
        const ScreenRect screen{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
        if (const auto part = intersection(rect, screen)) {
            x11::ErrorTrap trap(d);
            XImage* image = XGetImage(d, root(d), part->left, part->top, static_cast<unsigned>(part->right - part->left),
                                      static_cast<unsigned>(part->bottom - part->top), AllPlanes, ZPixmap);
            const auto error = trap.error();
            if (!image || error) {
                if (image) XDestroyImage(image);
                return fail(Error("the screen could not be copied", {error.value_or("no image")}));
            }
            const auto copied = image_to_bgra(image);
            const auto part_width = static_cast<std::size_t>(image->width);
            for (int y = 0; y < image->height; ++y) {
                const std::size_t to = (std::size_t(part->top - rect.top + y) * rect_width + (part->left - rect.left)) * 4;
                std::copy_n(copied.data() + std::size_t(y) * part_width * 4, part_width * 4, pixels.data() + to);
            }
            XDestroyImage(image);
        }
        auto scaled = scale_bgra(pixels, rect_width, rect_height, {0, 0, rect_width, rect_height}, width, height);
        if (!scaled) return fail(Error("the screen could not be copied", {scaled.error().chain_text()}));
        return scaled;
    }

private:
    // The connection, opened now when it is not open yet or was lost; null when the server cannot
    // be reached. Called with the lock held.
    ::Display* display() {
        if (connection_ && connection_->lost()) {
            connection_.reset();
            redirected_ = false;
            echo_window_ = 0;
        }
        if (connection_) return connection_->get();
        auto opened = x11::Connection::open(display_name_);
        if (!opened) return nullptr;
        connection_ = std::move(*opened);
        atoms_ = intern_atoms(connection_->get());
        return connection_->get();
    }

    Window root(::Display* d) const { return DefaultRootWindow(d); }

    std::vector<WindowHandle> list_locked(::Display* d) {
        x11::ErrorTrap trap(d);
        std::vector<WindowHandle> windows;
        if (const auto stacking = read_longs(d, root(d), atoms_.client_list_stacking, XA_WINDOW)) {
            for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) windows.push_back({*it});
            return windows;
        }
        // No window manager: the root's own children are the top-level windows.
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, root(d), &root_return, &parent, &children, &count)) return windows;
        for (unsigned i = count; i-- > 0;) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
            if (attributes.override_redirect || attributes.c_class != InputOutput) continue;
            windows.push_back({children[i]});
        }
        if (children) XFree(children);
        return windows;
    }

    bool exists_locked(::Display* d, WindowHandle window) {
        if (window.value == 0 || window.value > 0xFFFFFFFFull) return false;
        x11::ErrorTrap trap(d);
        XWindowAttributes attributes{};
        const bool got = XGetWindowAttributes(d, window.value, &attributes) != 0;
        return got && !trap.error();
    }

    std::optional<long> wm_state(::Display* d, WindowHandle window) {
        const auto state = read_longs(d, window.value, atoms_.wm_state, atoms_.wm_state);
        if (!state || state->empty()) return std::nullopt;
        return static_cast<long>(state->front());
    }

    bool visible_locked(::Display* d, WindowHandle window) {
        if (!exists_locked(d, window)) return false;
        x11::ErrorTrap trap(d);
        if (const auto state = wm_state(d, window)) return *state == kNormalState || *state == kIconicState;
        XWindowAttributes attributes{};
        return XGetWindowAttributes(d, window.value, &attributes) && attributes.map_state == IsViewable;
    }

    bool minimized_locked(::Display* d, WindowHandle window) {
        if (!exists_locked(d, window)) return false;
        x11::ErrorTrap trap(d);
        const auto state = wm_state(d, window);
        if (state && *state == kIconicState) return true;
        if (state && *state == kWithdrawnState) return false;
        const auto net_state = read_longs(d, window.value, atoms_.net_wm_state, XA_ATOM);
        return net_state && contains(*net_state, atoms_.state_hidden);
    }

    std::optional<WindowHandle> transient_for(::Display* d, WindowHandle window) {
        x11::ErrorTrap trap(d);
        Window owner = 0;
        if (!XGetTransientForHint(d, window.value, &owner) || trap.error()) return std::nullopt;
        if (owner == 0 || owner == root(d) || owner == window.value) return std::nullopt;
        return WindowHandle{owner};
    }

    bool takes_protocol(::Display* d, WindowHandle window, Atom protocol) {
        x11::ErrorTrap trap(d);
        Atom* protocols = nullptr;
        int count = 0;
        if (!XGetWMProtocols(d, window.value, &protocols, &count)) return false;
        const bool found = std::find(protocols, protocols + count, protocol) != protocols + count;
        XFree(protocols);
        return found && !trap.error();
    }

    std::optional<WindowHandle> active_window(::Display* d) {
        x11::ErrorTrap trap(d);
        const auto active = read_longs(d, root(d), atoms_.active_window, XA_WINDOW);
        if (!active || active->empty() || active->front() == 0) return std::nullopt;
        return WindowHandle{active->front()};
    }

    // A round trip through the window manager: it answers a request for frame extents on a window
    // of ours with a property, and has by then handled every event the server sent it before the
    // request. False when no answer came in time; true at once with a manager that takes no such
    // requests.
    bool manager_caught_up(::Display* d) {
        x11::ErrorTrap trap(d);
        const auto supported = read_longs(d, root(d), atoms_.supported, XA_ATOM);
        if (!supported || !contains(*supported, atoms_.request_frame_extents)) return true;
        if (echo_window_ == 0) {
            echo_window_ = XCreateSimpleWindow(d, root(d), -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(d, echo_window_, PropertyChangeMask);
        }
        // An answer to an earlier round trip that came too late must not count for this one.
        XSync(d, False);
        for (XEvent stale{}; XCheckTypedWindowEvent(d, echo_window_, PropertyNotify, &stale);) {
        }
        XDeleteProperty(d, echo_window_, atoms_.frame_extents);
        long data[5] = {0, 0, 0, 0, 0};
        if (!send_to_root(d, WindowHandle{echo_window_}, atoms_.request_frame_extents, data)) return false;
        const auto deadline = std::chrono::steady_clock::now() + times_.manager_wait;
        while (true) {
            XEvent event{};
            while (XCheckTypedWindowEvent(d, echo_window_, PropertyNotify, &event))
                if (event.xproperty.atom == atoms_.frame_extents && event.xproperty.state == PropertyNewValue) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{ConnectionNumber(d), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
            XEventsQueued(d, QueuedAfterReading);
        }
    }

    // The server's keyboard focus is on the window or inside it.
    bool has_input_focus(::Display* d, WindowHandle window) {
        x11::ErrorTrap trap(d);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        for (int step = 0; step < kOwnerChainLimit && focus != 0 && focus != PointerRoot; ++step) {
            if (focus == window.value) return true;
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, focus, &root_return, &parent, &children, &count)) return false;
            if (children) XFree(children);
            if (parent == root_return) return false;
            focus = parent;
        }
        return false;
    }

    // No window stands in front of it but those of a higher layer (kept above, panels) and its
    // own dialogs.
    bool in_front_locked(::Display* d, WindowHandle window) {
        for (const auto other : list_locked(d)) {
            if (other == window) return true;
            if (owned_by(d, other, window) || in_higher_layer(d, other)) continue;
            return false;
        }
        return false;
    }

    bool owned_by(::Display* d, WindowHandle window, WindowHandle owner) {
        WindowHandle at = window;
        for (int step = 0; step < kOwnerChainLimit; ++step) {
            const auto next = transient_for(d, at);
            if (!next) return false;
            if (*next == owner) return true;
            at = *next;
        }
        return false;
    }

    bool in_higher_layer(::Display* d, WindowHandle window) {
        x11::ErrorTrap trap(d);
        const auto types = read_longs(d, window.value, atoms_.window_type, XA_ATOM);
        if (types && contains(*types, atoms_.type_dock)) return true;
        const auto state = read_longs(d, window.value, atoms_.net_wm_state, XA_ATOM);
        return state && (contains(*state, atoms_.state_above) || contains(*state, atoms_.state_fullscreen));
    }

    std::optional<ScreenRect> window_rect_locked(::Display* d, WindowHandle window) {
        if (!exists_locked(d, window)) return std::nullopt;
        x11::ErrorTrap trap(d);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, window.value, &attributes)) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(d, window.value, root(d), 0, 0, &x, &y, &child)) return std::nullopt;
        if (trap.error()) return std::nullopt;
        return ScreenRect{x, y, x + attributes.width, y + attributes.height};
    }

    // The monitor with the largest share of the rectangle, else the nearest; ties go to the first.
    std::optional<ScreenRect> monitor_of_rect_locked(::Display* d, const ScreenRect& rect) {
        x11::ErrorTrap trap(d);
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root(d), True, &count);
        if (!monitors) return std::nullopt;
        std::optional<ScreenRect> best;
        std::int64_t best_area = 0;
        std::int64_t best_distance = 0;
        for (int i = 0; i < count; ++i) {
            const ScreenRect monitor{monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                                     monitors[i].y + monitors[i].height};
            const auto shared = intersection(rect, monitor);
            const std::int64_t area = shared ? area_of(*shared) : 0;
            const std::int64_t distance = distance_squared(rect, monitor);
            const bool better = !best || area > best_area || (area == 0 && best_area == 0 && distance < best_distance);
            if (better) {
                best = monitor;
                best_area = area;
                best_distance = distance;
            }
        }
        XRRFreeMonitors(monitors);
        return best;
    }

    // A client message about `window` to the window manager, as EWMH and the ICCCM send them.
    bool send_to_root(::Display* d, WindowHandle window, Atom type, const long (&data)[5]) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window.value;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
        x11::ErrorTrap trap(d);
        XSendEvent(d, root(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        return !trap.error();
    }

    // Looks until `done` holds or the window manager's time is up; the lock is taken for each look
    // only.
    template <class Check>
    bool wait_for_manager(Check done) {
        const auto deadline = std::chrono::steady_clock::now() + times_.manager_wait;
        while (true) {
            {
                const std::lock_guard lock(mutex_);
                auto* d = display();
                if (!d) return false;
                if (done(d)) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kManagerPoll);
        }
    }

    // Pings the window's program on a connection of its own, which sees the answer the program
    // sends to the root window.
    bool answers_ping(const std::string& name, const WindowListAtoms& atoms, WindowHandle window) {
        auto opened = x11::Connection::open(name);
        if (!opened) return true;
        ::Display* d = (*opened)->get();
        static std::atomic<unsigned long> next_stamp{1};
        const unsigned long stamp = next_stamp++;
        XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
        XEvent ping{};
        ping.xclient.type = ClientMessage;
        ping.xclient.window = window.value;
        ping.xclient.message_type = atoms.wm_protocols;
        ping.xclient.format = 32;
        ping.xclient.data.l[0] = static_cast<long>(atoms.ping);
        ping.xclient.data.l[1] = static_cast<long>(stamp);
        ping.xclient.data.l[2] = static_cast<long>(window.value);
        {
            x11::ErrorTrap trap(d);
            XSendEvent(d, window.value, False, NoEventMask, &ping);
            if (trap.error()) return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + times_.ping_wait;
        while (true) {
            while (XPending(d) > 0) {
                XEvent event{};
                XNextEvent(d, &event);
                if (event.type == ClientMessage && event.xclient.message_type == atoms.wm_protocols &&
                    static_cast<Atom>(event.xclient.data.l[0]) == atoms.ping &&
                    static_cast<unsigned long>(event.xclient.data.l[1]) == stamp &&
                    static_cast<unsigned long>(event.xclient.data.l[2]) == window.value)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{ConnectionNumber(d), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        }
    }

    // Has the server keep every top-level window's contents off-screen (and still show them), so
    // that a picture of a window holds its covered parts too. Lasts as long as the connection.
    void keep_windows_off_screen(::Display* d) {
        if (redirected_) return;
        redirected_ = true;
        int event_base = 0;
        int error_base = 0;
        if (!XCompositeQueryExtension(d, &event_base, &error_base)) return;
        x11::ErrorTrap trap(d);
        XCompositeRedirectSubwindows(d, root(d), CompositeRedirectAutomatic);
    }

    const std::string display_name_;
    const X11WindowTimes times_;
    std::mutex mutex_;  // the connection is used by one call at a time
    std::unique_ptr<x11::Connection> connection_;
    WindowListAtoms atoms_;
    bool redirected_ = false;
    Window echo_window_ = 0;  // on `connection_`, for round trips through the window manager
};

}  // namespace

std::shared_ptr<TopLevelWindows> x11_top_level_windows(std::string display_name, X11WindowTimes times) {
    return std::make_shared<X11TopLevelWindows>(std::move(display_name), times);
}

std::shared_ptr<TopLevelWindows> system_top_level_windows() { return x11_top_level_windows(); }

}  // namespace corvane::platform

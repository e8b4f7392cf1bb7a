#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/input_injection.hpp"

// The desktop's top-level windows as the host's window list, window pictures and window actions
// reach them, one call of the system's window manager each. The rules built on them (which
// windows count as programs, which window has the keyboard, what became of a window asked to
// close) are the host's. On Linux the windows are the clients an EWMH window manager manages on
// the X server that DISPLAY names.
namespace corvane::platform {

// A top-level window by its number; the number travels to clients as the window's id.
struct WindowHandle {
    std::uint64_t value = 0;

    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};

// The window's kind, as its extended style tells it.
struct WindowStyle {
    bool tool_window = false;  // a palette, toolbar or menu: never one of the program windows
    bool app_window = false;  // a program window even when it has an owner
    bool no_activate = false;  // never takes the keyboard
};

// A picture of 4 bytes a pixel (blue, green, red, a byte with no meaning), rows from the top, no
// gap between rows.
struct BgraPicture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class TopLevelWindows {
public:
    virtual ~TopLevelWindows() = default;

    // Every top-level window, front to back.
    virtual std::vector<WindowHandle> list() = 0;

    virtual bool exists(WindowHandle window) = 0;
    // Shown, minimised included.
    virtual bool visible(WindowHandle window) = 0;
    virtual bool minimized(WindowHandle window) = 0;
    // False while the window waits for a modal window it owns.
    virtual bool enabled(WindowHandle window) = 0;
    // The window's program has stopped answering.
    virtual bool hung(WindowHandle window) = 0;
    virtual WindowStyle style(WindowHandle window) = 0;
    // The window it belongs to (a dialog's main window), if any.
    virtual std::optional<WindowHandle> owner(WindowHandle window) = 0;
    // The end of the chain of owners: the window itself when it has none.
    virtual WindowHandle root_owner(WindowHandle window) = 0;
    // Whether the system hides the window while it stays "shown"; none when it cannot tell.
    virtual std::optional<bool> cloaked(WindowHandle window) = 0;
    // The window class's name; the shell's own windows carry "Progman" (the desktop) and
    // "Shell_TrayWnd" (the taskbar).
    virtual std::string class_name(WindowHandle window) = 0;
    // The title as UTF-8, at most 511 characters; empty when it has none.
    virtual std::string title(WindowHandle window) = 0;

    virtual std::optional<std::uint32_t> process_id(WindowHandle window) = 0;
    // The full path of the process's program file, when the process can be looked at.
    virtual std::optional<std::string> process_image_path(std::uint32_t process_id) = 0;
    // The description a program file carries of itself, as it is stored (trailing NULs and
    // blanks included); none when it carries none.
    virtual std::optional<std::string> file_description(const std::string& image_path) = 0;

    // The window that has the keyboard.
    virtual std::optional<WindowHandle> foreground() = 0;
    // In virtual-desktop pixels.
    virtual std::optional<ScreenRect> window_rect(WindowHandle window) = 0;
    // The part of the window rectangle the window draws visibly, when the system knows it.
    virtual std::optional<ScreenRect> frame_bounds(WindowHandle window) = 0;
    // Where a minimised window goes back to.
    virtual std::optional<ScreenRect> restored_rect(WindowHandle window) = 0;
    // The whole rectangle of the monitor the window is on, or nearest to.
    virtual std::optional<ScreenRect> monitor_of(WindowHandle window) = 0;
    virtual std::optional<ScreenRect> monitor_of_rect(const ScreenRect& rect) = 0;

    // Asks the window to minimise; false when the request could not be made.
    virtual bool minimize(WindowHandle window) = 0;
    // Shows a minimised window again.
    virtual bool restore(WindowHandle window) = 0;
    // Gives the window the keyboard and puts it in front; true when it has both now.
    virtual bool set_foreground(WindowHandle window) = 0;
    // The same with this thread's input joined to that of the window that has the keyboard (which
    // the system lets take the foreground where a plain request is refused), and the window put on
    // top of the others; true when it has the keyboard and the front now.
    virtual bool force_foreground(WindowHandle window) = 0;
    // Moves the window's top-left corner to (x, y) in virtual-desktop pixels, keeping its size,
    // its place among the others and the keyboard where they are.
    virtual Status move_window(WindowHandle window, std::int32_t x, std::int32_t y) = 0;
    // Whether an Alt key is held down now.
    virtual bool alt_held() = 0;
    // Asks the window's program to close it, as its close button does; false when the request
    // could not be made (the window is gone).
    virtual bool post_close(WindowHandle window) = 0;

    // The window as it draws itself (all of it, covered parts included), `shown` of it (in the
    // coordinates of `window_rect`, the window's rectangle) scaled to `width` x `height`.
    virtual Result<BgraPicture> print_window(WindowHandle window, const ScreenRect& window_rect,
                                             const ScreenRect& shown, std::uint32_t width,
                                             std::uint32_t height) = 0;
    // A rectangle of the screen as it shows, scaled to `width` x `height`.
    virtual Result<BgraPicture> copy_screen(const ScreenRect& rect, std::uint32_t width, std::uint32_t height) = 0;
};

// The windows of this machine's desktop.
std::shared_ptr<TopLevelWindows> system_top_level_windows();

}  // namespace corvane::platform

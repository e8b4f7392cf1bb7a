#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "corvane/base/error.hpp"
#include "corvane/platform/notification_icon.hpp"
#include "corvane/platform/ui_loop.hpp"
#include "corvane/platform/pixel_rect.hpp"

// Small top-level windows whose whole content the program draws itself into a 32-bit picture
// and shows in one block, shaped as a Windows window class with its own window procedure: shown,
// hidden, moved and sized by the program; pointer, wheel, keys, close and paint requests reported
// to it. Windows: a window class with a GDI device context and BitBlt; Linux: windows on the X
// server DISPLAY names, shown with XPutImage, placed by the program inside the work area, with
// the frame a window manager puts around them (`_NET_FRAME_EXTENTS`) counted in their outer
// rectangle.
namespace corvane::platform {

struct PaneWindowLook {
    std::string title;
    bool tool_window = false;  // kept out of the task list (WS_EX_TOOLWINDOW)
    bool topmost = false;      // above ordinary windows (WS_EX_TOPMOST)
    bool minimise_box = false;
    // A menu: no frame, above everything, and holding the pointer while it shows, so that a
    // click anywhere else reaches it (outside its client area) and can close it.
    bool popup = false;
};

// The keys a menu or a message box answers to.
enum class PaneKey { Escape, Enter, Up, Down, Left, Right };

// What a pane window reports, in client pixels. A wheel notch away from the user is +120.
namespace pane_input {
struct Paint {};
struct Close {};
struct PointerMove {
    int x = 0;
    int y = 0;
};
struct ButtonDown {
    int x = 0;
    int y = 0;
};
struct ButtonUp {
    int x = 0;
    int y = 0;
};
struct PointerLeave {};
struct Wheel {
    int delta = 0;
};
struct Key {
    PaneKey key = PaneKey::Escape;
};
// The window came into a person's view or left it: mapped, hidden, minimised or restored by the
// window manager. `visible()` and `minimised()` say how it is now.
struct ViewChange {};
}  // namespace pane_input
using PaneInput = std::variant<pane_input::Paint, pane_input::Close, pane_input::PointerMove, pane_input::ButtonDown,
                               pane_input::ButtonUp, pane_input::PointerLeave, pane_input::Wheel, pane_input::Key,
                               pane_input::ViewChange>;

class PaneWindow {
public:
    virtual ~PaneWindow() = default;

    // Shown by the program (hidden by `hide`), minimised or not.
    virtual bool visible() const = 0;
    // Shown, but minimised by the person or the window manager.
    virtual bool minimised() const = 0;
    // Shows the window, restored when it was minimised and raised to the front; with `activate`
    // it also takes the keyboard focus.
    virtual void show(bool activate) = 0;
    virtual void hide() = 0;
    // The window's outer rectangle on the screen, frame included, when it can be read.
    virtual std::optional<ScreenRect> rect() const = 0;
    // Moves the frame's outer edge to the rectangle; the client area is what the frame leaves.
    virtual void set_rect(ScreenRect rect) = 0;
    // The frame's share of the outer size: outer width minus client width, and the same for
    // heights.
    virtual std::pair<int, int> frame_size() const = 0;
    virtual int dpi() const = 0;
    // A paint request comes later, once however often this is called before it.
    virtual void invalidate() = 0;
    // Shows the picture (top-down rows of 0x00RRGGBB words) at the client area's top left.
    virtual void present(std::span<const std::uint32_t> pixels, int width, int height) = 0;
    virtual void set_icons(const IconPicture& small, const IconPicture& big) = 0;
};

class PaneDesktop {
public:
    virtual ~PaneDesktop() = default;

    // The desktop of this session; its windows' reports run on the loop's thread.
    static Result<std::unique_ptr<PaneDesktop>> open(UiLoop& loop);

    // A hidden window with an outer size of width × height.
    virtual Result<std::unique_ptr<PaneWindow>> create(const PaneWindowLook& look, int width, int height,
                                                       std::function<void(const PaneInput&)> reports) = 0;
    // The primary monitor's work area; none when it cannot be read.
    virtual std::optional<ScreenRect> work_area() const = 0;
    // The work area of the monitor that holds the point (the primary one when none does).
    virtual std::optional<ScreenRect> work_area_at(int x, int y) const = 0;
    virtual int system_dpi() const = 0;
    // Where the pointer is on the screen, when that can be read.
    virtual std::optional<std::pair<int, int>> pointer_position() const = 0;
};

}  // namespace corvane::platform

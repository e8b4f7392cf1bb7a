#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/pixel_rect.hpp"

struct _XDisplay;

// The tray's end-to-end tests' own view of their X server, as a person sees the screen: the
// tray's windows by their titles wherever a window manager put them, their frames and pictures,
// the icon docked in a tray, and a hand on the pointer and the keys (XTest).
namespace corvane::tray::testing {

// A window's client area as the server shows it.
struct Shot {
    int x = 0;  // its place on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, rows from the top

    std::uint32_t at(int column, int row) const { return pixels[static_cast<std::size_t>(row) * width + column]; }
    // The centre of the bounding box of every pixel of the colour, on the screen.
    std::optional<std::pair<int, int>> centre_of(std::uint32_t colour) const;
    // Red, green and blue bytes, for a PNG.
    std::vector<std::uint8_t> rgb() const;
};

// Whether the shot of a docked icon shows the tray's icon picture of that kind and colour at the
// icon's size (its smaller side), centred and composed over the tray's own background (its
// corner pixel), within a rounding step.
bool shows_icon(const Shot& icon, std::uint8_t kind, std::uint32_t colour);

class TrayScreen {
public:
    explicit TrayScreen(const std::string& display_name);
    ~TrayScreen();
    TrayScreen(const TrayScreen&) = delete;
    TrayScreen& operator=(const TrayScreen&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The viewable window with this title (WM_NAME), framed or not; with `menu` only an
    // override-redirect one (the tray's menu), without it only others.
    std::optional<unsigned long> shown_window(const std::string& title, bool menu = false);
    // Waits (30 s at most) for it.
    std::optional<unsigned long> wait_for_window(const std::string& title, bool menu = false);
    std::optional<Shot> shot(unsigned long window);
    // The client area's rectangle on the screen.
    std::optional<platform::ScreenRect> client_rect(unsigned long window);
    // The client rectangle of the window's parent (a tray's socket for a docked icon).
    std::optional<platform::ScreenRect> parent_rect(unsigned long window);
    // The rectangle of the window with its window manager's frame (_NET_FRAME_EXTENTS).
    std::optional<platform::ScreenRect> framed_rect(unsigned long window);
    // The window manager's work area (_NET_WORKAREA of the first desktop), else the screen.
    platform::ScreenRect work_area();
    // Whether the window manager holds the window minimised (WM_STATE).
    bool iconic(unsigned long window);
    // Asks the window manager to minimise it, as a task bar does (WM_CHANGE_STATE).
    void minimise(unsigned long window);

    // The tray's icon docked in a notification area (class "corvane"), once it is viewable.
    std::optional<unsigned long> docked_icon();
    std::optional<unsigned long> wait_for_docked_icon();
    // Any window of the tray's icon's class, docked or not (a stray one on the desktop included).
    std::vector<unsigned long> icon_windows();
    // The icon's name (_NET_WM_NAME), its tooltip.
    std::string name(unsigned long window);

    void move(int x, int y);
    void click(int x, int y, unsigned button = 1);
    // A click in the middle of the window's client area.
    void click_window(unsigned long window, unsigned button = 1);
    void press_key(unsigned long keysym);

private:
    ::_XDisplay* display_;
};

// The window's picture once `wanted` holds for it and its place and frame have come to rest (30 s
// at most): a window manager moves and sizes a frame in more than one request, and a click aimed
// from a place read in between lands beside what it aims at.
std::optional<Shot> settled_shot(TrayScreen& screen, const std::string& title, const std::function<bool(const Shot&)>& wanted);

}  // namespace corvane::tray::testing

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/platform/pane_window.hpp"
#include "draw/pane_painter.hpp"
#include "tray_menu.hpp"

// The menu as a person sees it: a popup at the pointer that reports the chosen command id (0
// when it was dismissed). The tray's own is drawn with the panes' painter in windows of the
// panes' desktop, within the work area of the pointer's monitor: long labels end in "…", a menu
// taller than the work area scrolls (its arrows, the wheel, the arrow keys), and Esc closes it.
// Tests script one.
namespace corvane::tray {

class PopupMenu {
public:
    virtual ~PopupMenu() = default;
    // Shows the model at the pointer; `chosen` runs once, on the user interface thread, when
    // the menu goes.
    virtual void track(std::vector<MenuItem> model, std::function<void(std::uint32_t)> chosen) = 0;
};

class PanePopupMenu final : public PopupMenu {
public:
    // `failed` tells the person why a menu could not be shown (its picture could not be made);
    // nothing then holds the pointer.
    PanePopupMenu(platform::PaneDesktop& desktop, std::function<bool()> dark, std::function<void(std::string)> failed = {})
        : desktop_(desktop), dark_(std::move(dark)), failed_(std::move(failed)) {}
    ~PanePopupMenu() override;

    void track(std::vector<MenuItem> model, std::function<void(std::uint32_t)> chosen) override;

    struct Row {
        PixelRect rect;
        const MenuItem* item = nullptr;
    };

private:
    struct Level {
        std::vector<MenuItem> items;
        std::vector<Row> rows;  // as laid out, before scrolling
        std::unique_ptr<platform::PaneWindow> window;
        std::optional<std::size_t> hover;
        int width = 0;
        int height = 0;          // the window's
        int content_height = 0;  // the rows'
        int scroll = 0;          // pixels of rows scrolled out at the top
        int strip = 0;           // height of each scroll arrow's strip; 0 when every row shows
    };

    // Opens a level with its top left (or, bottom-aligned, bottom left) at the point; a submenu
    // that does not fit to the right of `beside_left` opens to its left.
    void open_level(std::vector<MenuItem> items, int x, int y, bool bottom_aligned, std::optional<int> beside_left,
                    bool hover_first);
    void open_submenu(std::size_t level, std::size_t row, bool hover_first);
    void on_input(std::size_t level, const platform::PaneInput& input);
    void on_key(std::size_t level, platform::PaneKey key);
    void paint(std::size_t level);
    void close_from(std::size_t level);
    void finish(std::uint32_t id);
    // The row under a point of the level's window; none over a scroll strip or a gap.
    std::optional<std::size_t> row_at(const Level& level, int x, int y) const;
    void scroll_by(Level& level, int pixels);
    void scroll_into_view(Level& level, std::size_t row);

    platform::PaneDesktop& desktop_;
    std::function<bool()> dark_;
    std::function<void(std::string)> failed_;
    std::optional<PaneFonts> fonts_;
    std::vector<std::unique_ptr<Level>> levels_;
    // Windows of closed levels wait here: a level closes from inside its own window's report.
    std::vector<std::unique_ptr<Level>> retired_;
    std::function<void(std::uint32_t)> chosen_;
};

// The rows of a menu level at a scale, top to bottom, and the level's size; no label is laid out
// wider than `widest_label` pixels (it is cut with an ellipsis when drawn).
struct MenuLayout {
    std::vector<PanePopupMenu::Row> rows;
    int width = 0;
    int height = 0;
};
inline constexpr int kAnyLabelWidth = 1 << 20;
MenuLayout lay_out_menu(const std::vector<MenuItem>& items, PaneFonts& fonts, double scale, int widest_label = kAnyLabelWidth);

// The command a release on the row chooses: 0 for labels, greyed checks, separators and submenus.
std::uint32_t row_command(const MenuItem& item);

}  // namespace corvane::tray

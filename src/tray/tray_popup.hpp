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
// panes' desktop; tests script one.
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
    PanePopupMenu(platform::PaneDesktop& desktop, std::function<bool()> dark) : desktop_(desktop), dark_(std::move(dark)) {}
    ~PanePopupMenu() override;

    void track(std::vector<MenuItem> model, std::function<void(std::uint32_t)> chosen) override;

    struct Row {
        PixelRect rect;
        const MenuItem* item = nullptr;
    };

private:
    struct Level {
        std::vector<MenuItem> items;
        std::vector<Row> rows;
        std::unique_ptr<platform::PaneWindow> window;
        std::optional<std::size_t> hover;
        int width = 0;
        int height = 0;
    };

    void open_level(std::vector<MenuItem> items, int x, int y, bool bottom_aligned);
    void on_input(std::size_t level, const platform::PaneInput& input);
    void paint(std::size_t level);
    void close_from(std::size_t level);
    void finish(std::uint32_t id);

    platform::PaneDesktop& desktop_;
    std::function<bool()> dark_;
    std::optional<PaneFonts> fonts_;
    std::vector<std::unique_ptr<Level>> levels_;
    // Windows of closed levels wait here: a level closes from inside its own window's report.
    std::vector<std::unique_ptr<Level>> retired_;
    std::function<void(std::uint32_t)> chosen_;
};

// The rows of a menu level at a scale, top to bottom, and the level's size.
struct MenuLayout {
    std::vector<PanePopupMenu::Row> rows;
    int width = 0;
    int height = 0;
};
MenuLayout lay_out_menu(const std::vector<MenuItem>& items, PaneFonts& fonts, double scale);

// The command a release on the row chooses: 0 for labels, greyed checks, separators and submenus.
std::uint32_t row_command(const MenuItem& item);

}  // namespace corvane::tray

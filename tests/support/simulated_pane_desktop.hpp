#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/platform/pane_window.hpp"

// Pane windows without a window system, for the tray's panes: each window keeps its look, its
// rectangle, whether it shows, and the last picture it was given; a test sets the desktop's
// work area, DPI and frame, delivers the paint requests, sends pointer and key reports as a
// person's hand would, and minimises windows as a window manager does.
namespace corvane::test {

class SimulatedPaneWindow final : public platform::PaneWindow {
public:
    SimulatedPaneWindow(class SimulatedPaneDesktop& desktop, platform::PaneWindowLook look, platform::ScreenRect rect,
                        std::function<void(const platform::PaneInput&)> reports)
        : look(std::move(look)), outer(rect), desktop_(desktop), reports_(std::move(reports)) {}

    bool visible() const override { return shown; }
    bool minimised() const override { return shown && iconic; }
    void show(bool activate) override {
        shown = true;
        iconic = false;
        activated = activated || activate;
        ++shows;
    }
    void hide() override { shown = false; }
    // The window manager minimises the window and says so.
    void minimise() {
        iconic = true;
        send(platform::pane_input::ViewChange{});
    }
    std::optional<platform::ScreenRect> rect() const override { return outer; }
    void set_rect(platform::ScreenRect rect) override { outer = rect; }
    std::pair<int, int> frame_size() const override;
    int dpi() const override;
    void invalidate() override { paint_pending = true; }
    void present(std::span<const std::uint32_t> pixels, int width, int height) override {
        picture.assign(pixels.begin(), pixels.end());
        picture_width = width;
        picture_height = height;
    }
    void set_icons(const platform::IconPicture&, const platform::IconPicture&) override { has_icons = true; }

    // Delivers a paint when one was asked for.
    bool paint();
    void send(const platform::PaneInput& input) { reports_(input); }
    void click(int x, int y) {
        send(platform::pane_input::ButtonDown{x, y});
        send(platform::pane_input::ButtonUp{x, y});
    }

    platform::PaneWindowLook look;
    platform::ScreenRect outer;
    bool shown = false;
    bool iconic = false;
    bool activated = false;
    int shows = 0;
    bool paint_pending = false;
    bool has_icons = false;
    std::vector<std::uint32_t> picture;
    int picture_width = 0;
    int picture_height = 0;

private:
    SimulatedPaneDesktop& desktop_;
    std::function<void(const platform::PaneInput&)> reports_;
};

class SimulatedPaneDesktop final : public platform::PaneDesktop {
public:
    Result<std::unique_ptr<platform::PaneWindow>> create(const platform::PaneWindowLook& look, int width, int height,
                                                         std::function<void(const platform::PaneInput&)> reports) override;
    std::optional<platform::ScreenRect> work_area() const override { return area; }
    std::optional<platform::ScreenRect> work_area_at(int, int) const override { return area; }
    int system_dpi() const override { return dpi; }
    std::optional<std::pair<int, int>> pointer_position() const override { return pointer; }

    // Delivers every paint asked for; true when there was one.
    bool paint_all();

    std::optional<platform::ScreenRect> area = platform::ScreenRect{0, 0, 1920, 1040};
    int dpi = 96;
    std::pair<int, int> frame{0, 0};
    std::optional<std::pair<int, int>> pointer = std::pair(1800, 1030);
    std::vector<SimulatedPaneWindow*> windows;  // in creation order; owned by their callers
};

}  // namespace corvane::test

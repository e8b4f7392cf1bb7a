/*
 * Stands in for the paint cycle: invalidate() only marks a window, and paint() turns the mark into
 * one Paint report.
 */
#include "support/simulated_pane_desktop.hpp"

#include <algorithm>

namespace corvane::test {

std::pair<int, int> SimulatedPaneWindow::frame_size() const { return desktop_.frame; }

int SimulatedPaneWindow::dpi() const { return desktop_.dpi; }

bool SimulatedPaneWindow::paint() {
    if (!paint_pending) return false;
    // Cleared before the report, so that an invalidate() made while painting stays pending for the
    // next round.
    paint_pending = false;
    reports_(platform::pane_input::Paint{});
    return true;
}

Result<std::unique_ptr<platform::PaneWindow>> SimulatedPaneDesktop::create(const platform::PaneWindowLook& look, int width, int height,
                                                                           std::function<void(const platform::PaneInput&)> reports) {
    auto window = std::make_unique<SimulatedPaneWindow>(*this, look, platform::ScreenRect{100, 100, 100 + width, 100 + height},
                                                        std::move(reports));
    // A plain pointer that is not removed later: windows must outlive any later paint_all().
    windows.push_back(window.get());
    return window;
}

bool SimulatedPaneDesktop::paint_all() {
    bool any = false;
    // paint() stands left of || so that it runs for each window.
    for (auto* window : windows) any = window->paint() || any;
    return any;
}

}  // namespace corvane::test

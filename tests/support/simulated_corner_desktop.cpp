/*
 * Holds a pretend desktop in plain fields behind one mutex, so that a test and the code it drives
 * may sit on different threads. The setters script what the platform queries answer; the three
 * placement calls act on window_ and append a line to calls_, which the test reads back. Time
 * moves only through advance() and start_at(), and nothing is notified: a change shows at the next
 * query.
 */
#include "support/simulated_corner_desktop.hpp"

#include <fmt/format.h>

namespace corvane::test {

namespace {

// Rounds to whole numbers, so 10.2, 20, 300, 200 reads "10,20 300x200".
std::string rect_text(const platform::ScreenArea& rect) {
    return fmt::format("{:.0f},{:.0f} {:.0f}x{:.0f}", rect.x, rect.y, rect.width, rect.height);
}

}  // namespace

SimulatedCornerDesktop::Clock::time_point SimulatedCornerDesktop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void SimulatedCornerDesktop::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

void SimulatedCornerDesktop::start_at(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    now_ = at;
}

void SimulatedCornerDesktop::set_monitors(std::vector<platform::MonitorInfo> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void SimulatedCornerDesktop::set_cursor(double x, double y) {
    std::lock_guard lock(mutex_);
    cursor_ = {x, y};
}

void SimulatedCornerDesktop::set_buttons_down(bool down) {
    std::lock_guard lock(mutex_);
    buttons_down_ = down;
}

// Adds no line to calls_, which therefore holds only placement calls and not the test's own setup.
void SimulatedCornerDesktop::set_window(const platform::SavedPlacement& placement) {
    std::lock_guard lock(mutex_);
    window_ = placement;
}

// Only save_placement() heeds this; window_rect() goes on answering.
void SimulatedCornerDesktop::refuse_placement(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

// Only place_topmost() heeds this. Moves asked for while held are not replayed on release, so the
// window moves again at the next call.
void SimulatedCornerDesktop::hold_moves(bool hold) {
    std::lock_guard lock(mutex_);
    hold_moves_ = hold;
}

platform::ScreenArea SimulatedCornerDesktop::rect() const {
    std::lock_guard lock(mutex_);
    return window_.normal;
}

bool SimulatedCornerDesktop::topmost() const {
    std::lock_guard lock(mutex_);
    return window_.above;
}

// Both conditions must hold: off the taskbar and not taking focus. The pager flag is not looked
// at.
bool SimulatedCornerDesktop::tool_window() const {
    std::lock_guard lock(mutex_);
    return window_.skip_taskbar && !window_.takes_focus;
}

bool SimulatedCornerDesktop::maximised() const {
    std::lock_guard lock(mutex_);
    return window_.maximised;
}

std::vector<std::string> SimulatedCornerDesktop::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<platform::MonitorInfo> SimulatedCornerDesktop::list_monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<std::array<double, 2>> SimulatedCornerDesktop::cursor_position() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

bool SimulatedCornerDesktop::pointer_buttons_up() {
    std::lock_guard lock(mutex_);
    return !buttons_down_;
}

// Gives the normal rectangle even while the window is marked maximised.
std::optional<platform::ScreenArea> SimulatedCornerDesktop::window_rect() {
    std::lock_guard lock(mutex_);
    return window_.normal;
}

std::optional<platform::SavedPlacement> SimulatedCornerDesktop::save_placement() {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::nullopt;
    return window_;
}

// Replaces the whole placement, the maximised flag included, so a caller that wants the old one
// back must call save_placement() before this.
void SimulatedCornerDesktop::make_corner_window(const platform::ScreenArea& rect) {
    std::lock_guard lock(mutex_);
    window_ = platform::SavedPlacement{
        .normal = rect, .maximised = false, .above = true, .skip_taskbar = true, .skip_pager = true, .takes_focus = false};
    calls_.push_back("corner " + rect_text(rect));
}

void SimulatedCornerDesktop::place_topmost(const platform::ScreenArea& rect) {
    std::lock_guard lock(mutex_);
    // The rectangle goes through whole_pixels() first, so both the window and the kept line show
    // the converted numbers, not the ones passed in. The other placement flags stay as they were.
    const auto [x, y, width, height] = platform::whole_pixels(rect);
    const platform::ScreenArea asked{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                                     static_cast<double>(height)};
    if (!hold_moves_) window_.normal = asked;
    calls_.push_back("topmost " + rect_text(asked));
}

void SimulatedCornerDesktop::restore_placement(const platform::SavedPlacement& saved) {
    std::lock_guard lock(mutex_);
    window_ = saved;
    calls_.push_back("restore " + rect_text(saved.normal) + (saved.maximised ? " maximised" : ""));
}

// The panel is taken off the bottom only: 1920x1080 with a panel of 40 has a work area of
// 1920x1040 from the same top left corner.
platform::MonitorInfo simulated_monitor(std::string name, double x, double y, double width, double height,
                                        double scale, double panel) {
    return platform::MonitorInfo{
        .name = std::move(name),
        .monitor = {x, y, width, height},
        .work = {x, y, width, height - panel},
        .scale = scale,
    };
}

}  // namespace corvane::test

#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/window_placement.hpp"

// Monitors, a pointer and one window of a test's own for the client window's corner mode, on a
// clock the test moves: the window's placement changes at once as it is asked (unless the test
// holds moves), the monitors come and go as the test says, and every placement call is kept as
// a line.
namespace corvane::test {

class SimulatedCornerDesktop final : public platform::MonitorInfoSource, public platform::WindowPlacement {
public:
    using Clock = std::chrono::steady_clock;

    explicit SimulatedCornerDesktop(Clock::time_point start) : now_(start) {}

    // The clock the corner mode reads.
    Clock::time_point now() const;
    void advance(std::chrono::milliseconds by);
    // The clock reads this from now on (the window's start, so that the scripted times count).
    void start_at(Clock::time_point at);

    void set_monitors(std::vector<platform::MonitorInfo> monitors);
    void set_cursor(double x, double y);
    void set_buttons_down(bool down);
    // The window before it is put away.
    void set_window(const platform::SavedPlacement& placement);
    // A window whose placement cannot be read.
    void refuse_placement(bool refuse);
    // While held, the window keeps its place when it is asked to move (the call is kept), as a
    // window system that carries a move out later; it stays there when released.
    void hold_moves(bool hold);

    platform::ScreenArea rect() const;
    bool topmost() const;
    bool tool_window() const;
    bool maximised() const;
    // "corner X,Y WxH", "topmost X,Y WxH", "restore X,Y WxH[ maximised]".
    std::vector<std::string> calls() const;

    std::vector<platform::MonitorInfo> list_monitors() override;
    std::optional<std::array<double, 2>> cursor_position() override;
    bool pointer_buttons_up() override;
    std::optional<platform::ScreenArea> window_rect() override;
    std::optional<platform::SavedPlacement> save_placement() override;
    void make_corner_window(const platform::ScreenArea& rect) override;
    void place_topmost(const platform::ScreenArea& rect) override;
    void restore_placement(const platform::SavedPlacement& saved) override;

private:
    mutable std::mutex mutex_;
    Clock::time_point now_;
    std::vector<platform::MonitorInfo> monitors_;
    std::array<double, 2> cursor_{};
    bool buttons_down_ = false;
    platform::SavedPlacement window_{};
    bool refuse_ = false;
    bool hold_moves_ = false;
    std::vector<std::string> calls_;
};

// A monitor named `name` at x, y of width × height pixels, its work area all of it but a panel
// of `panel` pixels at the bottom.
platform::MonitorInfo simulated_monitor(std::string name, double x, double y, double width, double height,
                                        double scale = 1.0, double panel = 0.0);

}  // namespace corvane::test

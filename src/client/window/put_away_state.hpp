#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/gui_textures.hpp"
#include "corvane/platform/window_placement.hpp"
#include "corvane/protocol/session_bodies.hpp"

// The corner mode's state while the window is put away, and what it reaches the window system
// and the time through.
namespace corvane::client {

// A press held on the put-away window.
struct CornerDrag {
    struct Sample {
        double x = 0;
        double y = 0;
        double at = 0;  // seconds since the window started
    };
    std::array<double, 2> cursor_at_press{};  // screen pixels
    platform::ScreenArea rect_at_press{};
    // Where the drag last put the window. The window system carries a move out a little later,
    // so the window's own place can still be an earlier one when the pointer is let go.
    std::optional<platform::ScreenArea> placed{};
    std::deque<Sample> samples{};  // of the last 0.1 s
    bool moving = false;          // the drag threshold was passed
    bool on_close = false;        // the press was on the close button
};

struct CornerFlight {
    platform::ScreenArea from{};
    platform::ScreenArea to{};
    std::chrono::steady_clock::time_point started{};
};

struct PutAwayState {
    // False: asked for, the window still has its normal shape; true: it is the put-away window.
    bool applied = false;
    // The window's placement before (when applied).
    std::optional<platform::SavedPlacement> saved_placement{};
    std::optional<platform::GuiTextureId> picture{};
    // The texture, by name, of the picture of a session that ended while the window was put away:
    // the window keeps showing it, so it stays until the window shows another or is taken up.
    std::optional<std::string> kept_picture{};
    std::string host_label{};  // empty when the session had ended
    protocol::Viewport last_viewport{};
    // A line over the picture ("Reconnecting…", a failure, the session's end); empty for none.
    std::string status_text{};
    std::vector<platform::MonitorInfo> monitors{};
    std::chrono::steady_clock::time_point last_monitor_check{};
    // Set while the request waits to be applied.
    std::optional<std::chrono::steady_clock::time_point> requested_at{};
    std::optional<CornerDrag> drag{};
    std::optional<CornerFlight> flight{};
    double aspect = 16.0 / 9.0;
    bool was_fullscreen = false;
};

// The monitors, the pointer, the window's placement and the clock of the corner mode: the
// system's once the window's handle is known, unless a test set its own.
struct CornerDesktop {
    std::shared_ptr<platform::MonitorInfoSource> monitors{};
    std::shared_ptr<platform::WindowPlacement> placement{};
    // The window's clock for the corner mode and the scripted actions; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock{};
    bool system_opened = false;
};

}  // namespace corvane::client

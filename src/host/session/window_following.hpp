#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/platform/input_injection.hpp"
#include "corvane/platform/monitors.hpp"
#include "session/task_clock.hpp"

// The stream follows the window the person at the client is using onto its display, and the
// task switcher stays on the streamed display while it is open.
namespace corvane::host {

struct HostSession;

// A window in use and the display it lies on; no window in use is none.
struct WindowInUse {
    std::uint64_t window = 0;
    std::uint32_t display = 0;

    friend bool operator==(const WindowInUse&, const WindowInUse&) = default;
};
using WindowObservation = std::optional<WindowInUse>;

struct WindowFollowTimes {
    Clock::duration tick = std::chrono::milliseconds(33);
    // The window is looked at every this many ticks; the task switcher on every tick.
    std::uint32_t ticks_per_check = 3;
    // A window that settles on another display later than this after the client's last key or
    // click was moved there by someone else, or by a program: the stream stays.
    Clock::duration after_key_or_click = std::chrono::seconds(2);
};

// The display whose rectangle is the monitor's: the streamed one first, then the known ones.
std::optional<std::uint32_t> display_of_monitor(const platform::ScreenRect& monitor, const platform::Monitor& streamed,
                                                const std::vector<platform::Monitor>& known);

// What the follow task remembers between window checks. A new state of the window in use counts
// only once two checks in a row have seen it, so that a window passing through the front (a
// menu, a dialog closing) moves nothing.
class WindowFollowState {
public:
    explicit WindowFollowState(Clock::duration after_key_or_click = WindowFollowTimes{}.after_key_or_click)
        : after_key_or_click_(after_key_or_click) {}

    // Whether the line naming the window's display is due: the first time, and after the window
    // in use was seen on another display.
    bool note_display(std::uint32_t display);

    // Takes one check's observation; the display to move the stream to when a change settles
    // there soon after the client's last key or click (none when nothing is known of it). The
    // first state after the start never moves the stream.
    std::optional<std::uint32_t> settle(const WindowObservation& seen, std::optional<Clock::duration> since_key_or_click,
                                        std::uint32_t streamed);

    std::uint32_t ticks = 0;
    std::vector<platform::Monitor> displays;  // the displays as last listed

private:
    Clock::duration after_key_or_click_;
    std::optional<std::uint32_t> logged_;
    bool committed_set_ = false;
    WindowObservation committed_;
    std::optional<WindowObservation> candidate_;
};

// The follow task's body with its times and clock given; never ends by itself while following
// is allowed, and at once when the options say not to follow or the source is the test pattern.
asio::awaitable<void> run_window_following(std::shared_ptr<HostSession> session, WindowFollowTimes times,
                                           TaskClock clock);

}  // namespace corvane::host

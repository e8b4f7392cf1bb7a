#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corvane/base/asio.hpp"
#include "session/display_previews.hpp"
#include "session/task_clock.hpp"

// The pace of the display previews: one round, then the client's interval (or a slower beat
// while previews are off, which keeps the display list current), and at once again when the
// client changes its settings.
namespace corvane::host {

struct HostSession;

struct DisplayPreviewPacing {
    // Between rounds while previews are off.
    Clock::duration off_interval = std::chrono::milliseconds(2500);
    TaskClock clock{};
    // One round; blocks, so it runs in a blocking section.
    std::function<DisplayPreviewState(WindowSession&, DisplayPreviewState)> round = display_previews_round;
};

// The display preview task's body with its pacing given; ends once the session has ended.
asio::awaitable<void> run_display_previews(std::shared_ptr<HostSession> session, DisplayPreviewPacing pacing);

}  // namespace corvane::host

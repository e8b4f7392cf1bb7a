#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/platform/monitors.hpp"
#include "corvane/platform/top_level_windows.hpp"
#include "corvane/protocol/control_message.hpp"
#include "desktop/input_desktop.hpp"
#include "desktop/input_times.hpp"
#include "desktop/wait_clock.hpp"
#include "desktop/window_close.hpp"
#include "desktop/window_rules.hpp"

// A session as its window list, window actions and previews reach it: the few session services
// this work calls, and the desktop it works on. The host session provides them from its own
// fields and handlers.
namespace corvane::host {

struct WindowTimes {
    // The list goes out again this long after a selection, once the window order has settled.
    Clock::duration list_after_select = std::chrono::milliseconds(150);
    // ... and this long after a minimise or close request, so that it shows the outcome.
    Clock::duration list_after_action = std::chrono::milliseconds(200);
    CloseWatchTimes close_watch{};
};

struct WindowServices {
    std::shared_ptr<platform::TopLevelWindows> windows = platform::system_top_level_windows();
    std::function<Result<std::vector<platform::Monitor>>()> list_monitors = [] { return platform::list_monitors(); };
    FollowDesktop follow_desktop = [] { follow_input_desktop(); };
    // Alt typed twice when the system keeps a window from the front.
    SubmitKeys submit_keys = submit_keys_and_wait;
    WindowTimes times{};
    WaitClock clock{};
};

// What the session knows of its displays, copied under its stream lock.
struct SessionDisplays {
    std::vector<platform::Monitor> display_list;  // as last read
    std::uint32_t chosen_id = 0;  // the display streamed
};

class WindowSession {
public:
    virtual ~WindowSession() = default;

    virtual const WindowServices& window_services() const = 0;
    // Queues a message on the outgoing control queue.
    virtual void queue_control_message(protocol::ControlMessage message) = 0;
    virtual SessionDisplays displays() = 0;
    // Streams another display; the reason ends the switch's log line.
    virtual void switch_display(std::uint32_t id, bool center, std::string_view reason) = 0;
    // Sends the display list to a client that takes it: always, or only when it changed.
    virtual void send_display_list(bool always) = 0;
    // Set once the session's control loop has ended.
    virtual bool ending() const = 0;
    // Counts picture bytes sent for the statistics line (under the stream lock).
    virtual void add_preview_bytes(std::uint64_t bytes) = 0;
};

}  // namespace corvane::host

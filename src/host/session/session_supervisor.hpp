#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"
#include "session/host_session.hpp"

// The session's once-a-second look at itself: the client putting the session away, the idle
// limit, graphics devices that went away, frames on the graphics card that do not work, the
// statistics line with the client's `stats`, and the bit rate's way back up after drops.
namespace corvane::host {

struct SupervisorTimes {
    std::chrono::milliseconds tick{1'000};
};

class SessionSupervisor {
public:
    // `window_start`: where the first statistics window begins.
    SessionSupervisor(std::shared_ptr<HostSession> session, Clock::time_point window_start);

    // One tick at `now`; false once it has ended the session for idleness.
    bool tick(Clock::time_point now);

private:
    // Whether the session is put away now; logs the changes.
    bool note_put_away();
    bool idle_limit_reached(Clock::time_point now);
    void check_put_aside_encoder();
    void check_running_stream();
    void report_statistics(Clock::time_point now);

    std::shared_ptr<HostSession> session_;
    Clock::time_point window_start_;
};

// The supervisor's task with the given tick and clock: the first tick at once, late ticks made
// up one after another.
asio::awaitable<void> supervise_session(std::shared_ptr<HostSession> session, SupervisorTimes times,
                                        std::function<Clock::time_point()> clock);

}  // namespace corvane::host

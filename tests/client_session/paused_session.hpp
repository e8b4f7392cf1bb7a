#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/client/client_session.hpp"
#include "fake_session_link.hpp"
#include "session/session_internals.hpp"
#include "virtual_session_clock.hpp"

namespace corvane::client::testing {

// A session over the fake link on the virtual clock, its tasks run by the test's own thread:
// nothing happens between the test's steps, and time moves only when the test moves it.
class PausedSession {
public:
    explicit PausedSession(ConnectOptions options = default_options());
    ~PausedSession();

    static ConnectOptions default_options();

    // Runs every task until each waits.
    void settle();
    // Moves time on by `duration`, letting the tasks run at each moment one of them waits for.
    void run_for(Clock::duration duration);

    // Plays one event of the host into the link, and lets the session handle it.
    void push(link::LinkEvent event);
    void push_control(const protocol::ControlMessage& message);
    void push_video(const protocol::VideoFrame& frame);
    void push_datagram(std::vector<std::uint8_t> bytes);

    // The client events the window has received so far (taken).
    std::vector<ClientEvent> take_events();
    // Whether the window's event queue has ended.
    bool events_ended();

    // The control messages written so far, without the pings.
    std::vector<protocol::ControlMessage> messages_without_pings() const;

    Clock::duration elapsed() const { return clock->elapsed(); }

    asio::io_context io;
    std::shared_ptr<VirtualSessionClock> clock = std::make_shared<VirtualSessionClock>();
    std::shared_ptr<FakeSessionLink> link;
    std::shared_ptr<ClientSession> session;
    std::optional<Receiver<ClientEvent>> events;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    bool ended_ = false;
};

}  // namespace corvane::client::testing

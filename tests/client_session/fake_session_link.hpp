#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/protocol/control_message.hpp"
#include "session/session_clock.hpp"
#include "session/session_link.hpp"

namespace corvane::client::testing {

// A link that keeps to the link session's contract in memory: it records what the session
// writes and sends, stamped with the session's clock; the test plays the host's events into it.
// A close ends the link as a real one does: writes fail from then on and the events end with
// Ended "closed".
class FakeSessionLink final : public SessionLink {
public:
    struct Sent {
        Clock::duration at;  // since the clock's start
        link::Bytes bytes;
    };

    FakeSessionLink(std::shared_ptr<SessionClock> clock, Clock::time_point start);

    std::optional<Receiver<link::LinkEvent>> take_event_receiver() override;
    asio::awaitable<Status> send_control(link::Bytes message) override;
    Error end_reason() const override;
    void send_datagram(std::span<const std::uint8_t> bytes) override;
    void close() override;

    // The host's side: false when the session no longer reads.
    bool push(link::LinkEvent event);
    // The link's events end, as when the connection has gone without a word.
    void drop_events();
    // Makes every control write fail (or succeed again), as a reset stream does.
    void fail_writes(bool fail = true);

    std::vector<Sent> controls() const;
    // The control messages written so far, decoded, in order.
    std::vector<protocol::ControlMessage> messages() const;
    std::vector<Sent> datagrams() const;
    std::optional<Clock::duration> closed_at() const;

private:
    const std::shared_ptr<SessionClock> clock_;
    const Clock::time_point start_;
    mutable std::mutex mutex_;
    std::optional<Sender<link::LinkEvent>> events_tx_;
    std::optional<Receiver<link::LinkEvent>> events_rx_;
    std::vector<Sent> controls_;
    std::vector<Sent> datagrams_;
    std::optional<Clock::duration> closed_at_;
    bool failing_ = false;
};

// The messages of one kind among `messages`, as that kind's body.
template <class Body>
std::vector<Body> bodies_of(const std::vector<protocol::ControlMessage>& messages) {
    std::vector<Body> out;
    for (const auto& message : messages) {
        if (const auto* body = std::get_if<Body>(&message)) out.push_back(*body);
    }
    return out;
}

}  // namespace corvane::client::testing

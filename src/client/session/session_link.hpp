#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/link_session.hpp"

namespace corvane::client {

// What the client session needs of its link: a LinkSession in the program, a fake of the same
// contract where a test needs a clock it moves itself.
class SessionLink {
public:
    virtual ~SessionLink() = default;

    // The link's events, the first time only.
    virtual std::optional<Receiver<link::LinkEvent>> take_event_receiver() = 0;
    // Writes one control message whole behind its 4-byte length; an error when the control
    // stream cannot take it (the connection has ended).
    virtual asio::awaitable<Status> send_control(link::Bytes message) = 0;
    // Why control writing ended.
    virtual Error end_reason() const = 0;
    // One unreliable datagram, without waiting; one the link cannot send is lost.
    virtual void send_datagram(std::span<const std::uint8_t> bytes) = 0;
    // Closes the connection with code 0 and the reason "closed".
    virtual void close() = 0;
};

std::shared_ptr<SessionLink> session_link_of(std::shared_ptr<link::LinkSession> session);

}  // namespace corvane::client

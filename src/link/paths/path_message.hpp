#pragma once

#include <variant>

#include "corvane/link/signal.hpp"

namespace corvane::link {

// The endpoint wants a fresh candidate round sent at once: its service socket is back, or the
// device came back to the host's room.
struct SendCandsRequest {
    friend bool operator==(const SendCandsRequest&, const SendCandsRequest&) = default;
};

// What the endpoint puts into a session's path inbox: a Signal from the peer (its candidates), or
// a request.
using PathMessage = std::variant<Signal, SendCandsRequest>;

}  // namespace corvane::link

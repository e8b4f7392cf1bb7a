#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::signal {

// One open WebSocket as the rooms and the wake board see it. Sending never waits: the message
// joins the socket's bounded queue, and a socket whose reader cannot keep up is dropped by the
// socket itself. After close() nothing more is sent.
class Member {
public:
    virtual ~Member() = default;
    virtual void send_text(std::string text) = 0;
    // Relayed datagrams: dropped, like a full router queue drops packets, when the socket's
    // queue is already long.
    virtual void send_binary(std::string bytes) = 0;
    // Sends what is queued, then closes with the code; the reason is at most 123 bytes.
    virtual void close(std::uint16_t code, std::string_view reason) = 0;
};

}  // namespace corvane::signal

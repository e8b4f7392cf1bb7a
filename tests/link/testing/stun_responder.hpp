#pragma once

// A STUN server for tests, on loopback: it answers Binding requests with an XOR-MAPPED-ADDRESS,
// written here byte by byte rather than by the link's code, of the address it saw the request
// come from or of an address the test chooses (a NAT's public side, say). It can also stay
// silent, answer late, or answer with a response that holds no address.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "paths/socket_address.hpp"

namespace corvane::link::testing {

class StunResponder {
public:
    enum class Mode { Answer, Silent, NoAddress };

    // Listens on 127.0.0.1 or ::1, on a port of the system's choice.
    StunResponder(Runtime& runtime, bool ipv6);
    ~StunResponder();

    // "127.0.0.1:port" or "[::1]:port".
    std::string text() const;
    SocketAddress address() const;

    void set_mode(Mode mode);
    // Answers with this address instead of the request's source.
    void report(SocketAddress mapped);
    // Holds the answer to the first request back until the second request comes, sends it
    // then, and answers no later request: an answer that is late by one retry, whatever the
    // machine's load.
    void answer_first_at_second();

    int requests() const { return requests_; }
    // Waits until at least `count` requests came, for at most 10 s; gives how many came.
    int wait_for_requests(int count) const;

private:
    asio::awaitable<void> serve();
    std::vector<std::uint8_t> response(std::span<const std::uint8_t> request, const SocketAddress& mapped) const;

    boost::asio::ip::udp::socket socket_;
    TaskHandle task_;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable request_came_;
    Mode mode_ = Mode::Answer;
    std::optional<SocketAddress> reported_;
    bool first_at_second_ = false;
    // The serving task's own: the first request's answer, held back.
    std::vector<std::uint8_t> held_answer_;
};

}  // namespace corvane::link::testing

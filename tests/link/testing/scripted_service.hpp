#pragma once

// A stand-in for the signalling service whose every word the test writes: a WebSocket server on
// 127.0.0.1 that hands each accepted connection to the test, which then reads what the client
// sent and answers (frames, relay batches, close codes, a dropped connection) as it pleases. An
// upgrade can also be refused with an HTTP status and body.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/signal.hpp"
#include "signalling/service_socket.hpp"

namespace corvane::test {

// One accepted connection, the service's end of it.
class ScriptedPeer {
public:
    struct Impl;
    explicit ScriptedPeer(std::unique_ptr<Impl> impl, std::string target);
    ~ScriptedPeer();

    // The request target of the upgrade, e.g. "/v1/rooms/{room}/join".
    const std::string& target() const { return target_; }

    // The next text or binary message of the client, or Closed (with its code) once it ended.
    asio::awaitable<link::ServiceMessage> read();
    asio::awaitable<void> send_text(std::string text);
    asio::awaitable<void> send_binary(std::string bytes);
    // A close frame, with a code or without one.
    asio::awaitable<void> close(std::optional<std::uint16_t> code);
    // Only a close frame with this code, written as it stands: nothing is read after it and the
    // connection stays open until drop(), as a busy service's may for a while.
    asio::awaitable<void> send_close_frame(std::uint16_t code);
    // Ends the TCP connection without a close frame.
    void drop();

private:
    std::unique_ptr<Impl> impl_;
    std::string target_;
};

class ScriptedService {
public:
    explicit ScriptedService(asio::any_io_executor executor);
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    std::string url() const;
    // Refuses the next upgrade with this status and body instead of accepting it.
    void refuse_next(unsigned status, std::string body);
    // The next accepted connection; none when none came within 10 s.
    asio::awaitable<std::shared_ptr<ScriptedPeer>> next();
    // Upgrades accepted or refused so far.
    std::size_t upgrades() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The service's frames as the client reads them.
std::string joined_frame();
std::string msg_frame(const link::Signal& signal);

// The hello in a client's msg frame, or none.
std::optional<link::Hello> hello_of(const std::string& text);
// The hello's nonce.
link::ByteArray<16> nonce_of(const link::Hello& hello);

}  // namespace corvane::test

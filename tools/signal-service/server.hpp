#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane/base/error.hpp"
#include "rooms.hpp"
#include "wake_board.hpp"

// The signalling service's network side: HTTP upgrade requests on one listening socket, plain
// or TLS, routed to rooms and wake requests.
namespace corvane::signal {

// How much one socket may hold back for a reader that does not keep up.
struct QueueLimits {
    // Relayed datagrams are dropped once this much waits in the socket's queue.
    std::size_t relay_bytes = 256 * 1024;
    // A socket with more than this waiting is dropped as a slow reader.
    std::size_t max_bytes = 1024 * 1024;
    // A write that has not finished after this long drops the socket.
    std::chrono::steady_clock::duration write_stall = std::chrono::seconds(20);
};

struct ServerOptions {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8787};
    // PEM files; TLS (wss) when both are set, plain ws otherwise.
    std::optional<std::string> cert_file;
    std::optional<std::string> key_file;
    RoomLimits rooms;
    std::size_t max_connections = 4096;
    // Per client address (client_address).
    std::size_t max_per_address = 256;
    WakeLimits wake;
    // The largest WebSocket message taken from a device: a relay batch of 65,536 bytes and the
    // host's 4-byte peer prefix.
    std::size_t max_message = 65536 + 4;
    QueueLimits queue;
    // Time allowed for the TLS handshake and the upgrade request.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // A socket from which nothing arrives for this long (after a WebSocket ping) is dropped.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
    // How far a host's authorization time stamp may be from this service's clock, either way.
    std::chrono::seconds auth_window = std::chrono::minutes(10);
};

class Server {
public:
    Server(boost::asio::io_context& io, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; gives the address it listens on (with the port picked when 0 was asked).
    Result<boost::asio::ip::tcp::endpoint> start();
    // Stops accepting; open sockets end with the io_context.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::signal

#pragma once

// A client device in a host's room on a real signalling service, played with the link's own
// transport pieces: a room socket with the role "join", signed hellos, and QUIC dialled to the
// host over the service's relay, with any identity's certificate.

#include <memory>
#include <optional>
#include <string>

#include "common/close_cause.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/signal.hpp"
#include "identity/signed_hello.hpp"
#include "paths/mux.hpp"
#include "signalling/service_socket.hpp"
#include "transport/link_connection.hpp"
#include "transport/quic_endpoint.hpp"

namespace corvane::link::testing {

class TestJoiner {
public:
    TestJoiner(Runtime& runtime, const std::string& service_url, const DeviceId& host);
    ~TestJoiner();
    TestJoiner(const TestJoiner&) = delete;
    TestJoiner& operator=(const TestJoiner&) = delete;

    // Opens the room socket; false when the service refused it or could not be reached.
    bool join();
    // Sends a hello signed by `identity` and gives the host's verified answer: "welcome",
    // "reject <reason>", or "nothing" when none came.
    std::string hello(const Identity& identity, std::optional<PairingProof> proof = std::nullopt,
                      bool resume = false);
    // Dials the host over the relay with `identity`'s certificate, pinned to the host's key;
    // gives the connection, or the cause that ended its handshake.
    std::expected<std::shared_ptr<LinkConnection>, CloseCause> dial(const Identity& identity);
    // Opens the control stream and writes `opening` as its first byte.
    std::optional<BidiStream> open_control(LinkConnection& connection, std::uint8_t opening = 0xD1);
    // Waits for the connection's end; none when it is still open after the patience runs out.
    std::optional<CloseCause> closed(LinkConnection& connection);

private:
    asio::awaitable<void> read_room(std::shared_ptr<ServiceSocket> socket);
    asio::awaitable<void> write_room(std::shared_ptr<ServiceSocket> socket);
    asio::awaitable<void> forward_relay();

    Runtime& runtime_;
    const std::string service_url_;
    const DeviceId host_;
    const asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Mux> mux_;
    std::shared_ptr<MuxConnection> host_entry_;
    std::shared_ptr<QuicEndpoint> endpoint_;
    std::optional<Receiver<RelayDatagram>> relay_out_;
    // Texts and relay batches for the room socket's writer, in order.
    struct RoomOut {
        bool binary = false;
        Bytes bytes;
    };
    std::pair<Sender<RoomOut>, Receiver<RoomOut>> out_ = unbounded_channel<RoomOut>();
    // The signals the host sent this joiner.
    std::pair<Sender<Signal>, Receiver<Signal>> answers_ = unbounded_channel<Signal>();
    std::vector<TaskHandle> tasks_;
};

}  // namespace corvane::link::testing

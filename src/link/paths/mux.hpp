#pragma once

// The Mux: an endpoint's one UDP socket, shared by QUIC, STUN queries and path probes, with the
// relay route of the signalling service beside it. It drives its routing tables (mux_tables.hpp)
// with what the socket and the relay bring in, and sends what QUIC gives it the way the tables say.
//
// Incoming datagrams are sorted by `demux_datagram`, in this order: a STUN Binding success
// response is consumed (and completes a pending query from that server); a 33-byte datagram with
// the probe magic goes to the prober of the peer its probe id names; anything else is QUIC and
// is accepted only from a noted direct source. Nothing on the receive path reports errors:
// what cannot be used, and what finds a full queue, is dropped. The hot paths hold no lock while
// they send or queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/byte_array_hash.hpp"
#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/oneshot.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/bytes.hpp"
#include "paths/mux_tables.hpp"
#include "paths/path_probe.hpp"
#include "paths/socket_address.hpp"
#include "paths/stun_message.hpp"
#include "signalling/relay_route.hpp"

namespace corvane::link {

inline constexpr std::size_t kReceiveQueueCapacity = 4096;
// The relay-out queue that endpoints hand to start_mux.
inline constexpr std::size_t kRelayQueueCapacity = 2048;

using UdpSocket = boost::asio::ip::udp::socket;

// A QUIC datagram for QUIC, attributed to the placeholder of the peer it came from.
struct ReceivedDatagram {
    SocketAddress quic_addr;
    Bytes bytes;
};

// A path probe or answer for a peer's prober, with the address it came from.
struct ProbeArrival {
    SocketAddress source;
    std::array<std::uint8_t, kProbeLength> bytes;
};

// A STUN query waiting for its answer: the server (as plain IPv4 when it is IPv4) and where the
// mapped address goes. Releasing `reply` unsent tells the query the answer was unreadable.
struct PendingStun {
    SocketAddress server;
    OneShotSender<SocketAddress> reply;
};

// How every datagram the mux sends straight from its socket leaves (QUIC, probes, STUN
// requests): the socket's own non-blocking send_to, unless the maker of the mux puts something
// in between (a test's recorder, filter or blackhole). Gives the send's error.
using MuxWriter = std::function<error_code(UdpSocket& socket, const SocketAddress& to, ByteView bytes)>;
error_code write_to_socket(UdpSocket& socket, const SocketAddress& to, ByteView bytes);

enum class SendResult : std::uint8_t { Sent, WouldBlock };

class Mux {
    struct Key {};

public:
    Mux(Key, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx, MuxWriter writer);
    ~Mux();
    Mux(const Mux&) = delete;
    Mux& operator=(const Mux&) = delete;

    // Endpoint side: the tables' operations (mux_tables.hpp).

    void add_connection(const MuxConnectionPtr& connection) { tables_.add_connection(connection); }
    void set_relay_route(const MuxConnectionPtr& connection, const std::optional<RelayRoute>& route) {
        tables_.set_relay_route(connection, route);
    }
    // Takes the connection out of every table, clears its fields and lets go of its probe inbox.
    void remove_connection(const MuxConnectionPtr& connection);
    // Unpacks one relay batch (without its prefix) that arrived on `route` into the receive
    // queue. A batch for an unknown route is dropped; reading stops at a zero length or a record
    // that runs past the end.
    void deliver_relayed(const RelayRoute& route, ByteView batch);

    // Path prober side.

    // Routes probes carrying `id` to the connection's `inbox` (replacing an earlier inbox and id).
    void set_probe_route(const MuxConnectionPtr& connection, const ProbeId& id, Sender<ProbeArrival> inbox);
    void set_direct_address(const MuxConnectionPtr& connection, const std::optional<SocketAddress>& address) {
        tables_.set_direct_address(connection, address);
    }
    void note_direct_source(const MuxConnectionPtr& connection, const SocketAddress& address) {
        tables_.note_direct_source(connection, address);
    }
    // Sends one datagram straight to `address` through the writer and gives its error
    // (bad_descriptor without a socket).
    error_code send_direct(const SocketAddress& address, ByteView bytes);

    // STUN side.

    std::shared_ptr<UdpSocket> socket() const { return socket_; }
    void add_pending_stun(const StunTransactionId& id, PendingStun pending);
    void remove_pending_stun(const StunTransactionId& id);

    // Gathering side: the real local port, when there is a socket and the system tells it.
    std::optional<std::uint16_t> local_port() const;

    // QUIC side.

    const SocketAddress& local() const { return kMuxLocalAddress; }
    // Sends one transmit of QUIC to the peer known by the placeholder `destination`, as segments
    // of `segment_size` bytes (the whole contents when absent): directly when the peer has a
    // direct address (and also over the relay while also-relay is set), else over the relay.
    // Unknown destinations, segments without direct address or route and a full relay queue
    // count as sent. WouldBlock: the direct send would block; nothing of that segment went over
    // the relay, and the transmit is to be tried again once the socket is writable.
    SendResult send_transmit(const SocketAddress& destination, ByteView contents,
                             std::optional<std::size_t> segment_size = std::nullopt);
    // The strand the socket's asynchronous operations and the receive task run on; none
    // without a socket. A QUIC driver that runs there too takes datagrams without a thread hop.
    std::optional<asio::strand<asio::any_io_executor>> strand() const { return socket_strand_; }
    // Waits until the socket can send (at once without a socket).
    asio::awaitable<void> wait_writable();
    // Waits for the next received QUIC datagram (never std::nullopt while the mux lives). A
    // driver takes one this way and then whatever else is queued with try_receive or
    // poll_received, so that a burst costs one wake-up.
    auto receive() { return received_rx_.recv(); }
    std::optional<ReceivedDatagram> try_receive() { return received_rx_.try_recv(); }
    // Moves up to slots.size() waiting datagrams into `slots` without waiting; gives how many.
    std::size_t poll_received(std::span<ReceivedDatagram> slots);

    // The receive path, callable without a socket: sorts one datagram that arrived from `source`
    // (already turned from IPv4-mapped into plain IPv4).
    void demux_datagram(const SocketAddress& source, ByteView bytes);

private:
    friend Result<std::shared_ptr<Mux>> start_mux(std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx,
                                                  MuxWriter writer);

    using ReceiveQueue = std::pair<Sender<ReceivedDatagram>, Receiver<ReceivedDatagram>>;
    Mux(ReceiveQueue queue, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx, MuxWriter writer);

    void start_receiving(const std::shared_ptr<Mux>& self);
    void relay(const RelayRoute& route, ByteView segment);
    void receive_stun_answer(const SocketAddress& source, ByteView bytes);
    void receive_probe(const SocketAddress& source, ByteView bytes);
    void receive_quic(const SocketAddress& source, ByteView bytes);

    MuxTables tables_;
    Sender<ReceivedDatagram> received_tx_;
    Receiver<ReceivedDatagram> received_rx_;
    Sender<RelayDatagram> relay_tx_;
    // Installed before the mux is shared and never replaced, so they are read without a lock.
    const std::shared_ptr<UdpSocket> socket_;
    const MuxWriter writer_;
    // Every asynchronous operation on the socket starts on this strand; sends are plain calls.
    std::optional<asio::strand<asio::any_io_executor>> socket_strand_;
    TaskHandle receive_task_;

    // The probers' inboxes, by the connection whose probe id routes to them.
    std::mutex probe_inboxes_mutex_;
    std::unordered_map<MuxConnectionPtr, Sender<ProbeArrival>> probe_inboxes_;
    std::mutex pending_stun_mutex_;
    std::unordered_map<StunTransactionId, PendingStun, ByteArrayHash> pending_stun_;
};

// The endpoint's UDP socket: IPv6 carrying IPv4 too, kept out of child processes, 4 MiB receive
// and 2 MiB send buffers (best effort), bound to [::]:0, non-blocking. Gives the system's error
// of the step that failed.
Result<UdpSocket> bind_mux_socket(const asio::any_io_executor& executor);

// Makes the mux over `socket` (none: relay only; then nothing is received and everything QUIC
// sends goes over the relay) and starts its receive task, which ends when the mux goes.
// `relay_tx` is the sending side of the relay-out queue (kRelayQueueCapacity places), whose
// receiving side the endpoint drains into relay batches; `writer` sends what leaves the socket.
Result<std::shared_ptr<Mux>> start_mux(std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx,
                                       MuxWriter writer = write_to_socket);

}  // namespace corvane::link

#pragma once

// The Mux: an endpoint's one UDP socket, shared by QUIC, STUN queries and path probes, with the
// relay route of the signalling service beside it.
//
// QUIC never sees a real peer address. Every peer is known to it by a fixed placeholder
// (`MuxConnection::quic_addr()`, [100::N]:1) and the mux's own address is [100::]:1. For each
// outgoing QUIC datagram the mux picks the peer's direct address, the relay, or both; every
// datagram that arrives from the peer, directly from one of its noted sources or relayed, is
// handed to QUIC as coming from the placeholder. A change of path is therefore invisible to QUIC.
//
// Incoming datagrams are sorted by `demux_datagram`, in this order: a STUN Binding success
// response is consumed (and completes a pending query from that server); a 33-byte datagram with
// the probe magic goes to the prober of the peer its probe id names; anything else is QUIC and
// is accepted only from a noted direct source. Nothing on the receive path reports errors:
// what cannot be used, and what finds a full queue, is dropped.
//
// Locks: each table has a read-write lock, each connection field a mutex of its own; when two are
// held together the connection's field comes first. The hot paths take read locks only, one at a
// time, and hold none while they send or queue.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/oneshot.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/bytes.hpp"
#include "paths/socket_address.hpp"
#include "paths/stun_message.hpp"
#include "signalling/relay_route.hpp"

namespace corvane::link {

inline constexpr std::size_t kReceiveQueueCapacity = 4096;
// The relay-out queue that endpoints hand to start_mux.
inline constexpr std::size_t kRelayQueueCapacity = 2048;
inline constexpr std::size_t kMaxDirectSources = 16;
inline constexpr std::size_t kProbeLength = 33;
inline constexpr std::array<std::uint8_t, 4> kProbeMagic{0x0D, 0x51, 0x5A, 0x56};

using ProbeId = ByteArray<4>;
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

// One peer of a mux. Shared by the endpoint, the mux's tables and the path prober.
class MuxConnection {
public:
    explicit MuxConnection(const SocketAddress& quic_addr) : quic_addr_(quic_addr) {}
    MuxConnection(const MuxConnection&) = delete;
    MuxConnection& operator=(const MuxConnection&) = delete;

    const SocketAddress& quic_addr() const { return quic_addr_; }

    // Where the peer's QUIC datagrams go directly; absent: over the relay.
    std::optional<SocketAddress> direct_address() const;
    // The sources direct QUIC datagrams of this peer are accepted from, oldest first.
    std::vector<SocketAddress> direct_sources() const;
    std::optional<RelayRoute> relay_route() const;
    std::optional<ProbeId> probe_id() const;

    // While set (and a direct address is present) each datagram also goes over the relay.
    bool also_relay() const { return also_relay_.load(std::memory_order_relaxed); }
    void set_also_relay(bool on) { also_relay_.store(on, std::memory_order_relaxed); }

private:
    friend class Mux;

    const SocketAddress quic_addr_;
    mutable std::mutex sources_mutex_;
    std::vector<SocketAddress> direct_sources_;
    mutable std::mutex inbox_mutex_;
    std::optional<Sender<ProbeArrival>> probe_inbox_;
    mutable std::mutex direct_mutex_;
    std::optional<SocketAddress> direct_addr_;
    mutable std::mutex route_mutex_;
    std::optional<RelayRoute> relay_route_;
    std::atomic<bool> also_relay_{false};
    mutable std::mutex probe_id_mutex_;
    std::optional<ProbeId> probe_id_;
};

enum class SendResult : std::uint8_t { Sent, WouldBlock };

class Mux {
    struct Key {};

public:
    Mux(Key, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx);
    ~Mux();
    Mux(const Mux&) = delete;
    Mux& operator=(const Mux&) = delete;

    // Endpoint side.

    // Enters the connection under its placeholder, replacing one already there.
    void add_connection(const std::shared_ptr<MuxConnection>& connection);
    // Gives the connection a new relay route, or none. The route's table entry moves to this
    // connection; an entry another connection took over is left alone when this one lets go.
    void set_relay_route(const std::shared_ptr<MuxConnection>& connection,
                         const std::optional<RelayRoute>& route);
    // Takes the connection out of every table and clears its fields.
    void remove_connection(const std::shared_ptr<MuxConnection>& connection);
    // Unpacks one relay batch (without its prefix) that arrived on `route` into the receive
    // queue. A batch for an unknown route is dropped; reading stops at a zero length or a record
    // that runs past the end.
    void deliver_relayed(const RelayRoute& route, ByteView batch);

    // Path prober side.

    // Routes probes carrying `id` to the connection's `inbox` (replacing an earlier inbox and id).
    void set_probe_route(const std::shared_ptr<MuxConnection>& connection, const ProbeId& id,
                         Sender<ProbeArrival> inbox);
    // Sets or clears the direct address, clears also-relay, and notes an address as a source.
    void set_direct_address(const std::shared_ptr<MuxConnection>& connection,
                            const std::optional<SocketAddress>& address);
    // Accepts direct QUIC datagrams from `address` for the connection. At most 16 sources are
    // kept: the 17th evicts the oldest that is not the current direct address; noting a known
    // source moves it to the end.
    void note_direct_source(const std::shared_ptr<MuxConnection>& connection,
                            const SocketAddress& address);
    // Sends one datagram straight to `address`; send errors (would-block included) are dropped.
    // Does nothing without a socket.
    void send_direct(const SocketAddress& address, ByteView bytes);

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

    // For tests: replaces the system call of direct sends (send_transmit and send_direct) of a
    // mux with a socket. Set it before any traffic.
    using DirectSend = std::function<error_code(const SocketAddress&, ByteView)>;
    void replace_direct_send_for_test(DirectSend send) { direct_send_for_test_ = std::move(send); }

private:
    friend Result<std::shared_ptr<Mux>> start_mux(std::optional<UdpSocket> socket,
                                                  Sender<RelayDatagram> relay_tx);

    using ReceiveQueue = std::pair<Sender<ReceivedDatagram>, Receiver<ReceivedDatagram>>;
    Mux(ReceiveQueue queue, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx);

    void start_receiving(const std::shared_ptr<Mux>& self);
    error_code send_to(const SocketAddress& address, ByteView bytes);
    void relay(MuxConnection& connection, ByteView segment);
    void receive_stun_answer(const SocketAddress& source, ByteView bytes);
    void receive_probe(const SocketAddress& source, ByteView bytes);
    void receive_quic(const SocketAddress& source, ByteView bytes);

    struct ArrayHash {
        template <std::size_t N>
        std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const {
            std::size_t hash = 0xcbf29ce484222325;
            for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3;
            return hash;
        }
    };
    using ConnectionPtr = std::shared_ptr<MuxConnection>;

    Sender<ReceivedDatagram> received_tx_;
    Receiver<ReceivedDatagram> received_rx_;
    Sender<RelayDatagram> relay_tx_;
    // Installed before the mux is shared and never replaced, so it is read without a lock.
    const std::shared_ptr<UdpSocket> socket_;
    // Every asynchronous operation on the socket starts on this strand; sends are plain calls.
    std::optional<asio::strand<asio::any_io_executor>> socket_strand_;
    TaskHandle receive_task_;
    DirectSend direct_send_for_test_;

    mutable std::shared_mutex by_quic_addr_mutex_;
    std::unordered_map<SocketAddress, ConnectionPtr> by_quic_addr_;
    mutable std::shared_mutex by_route_mutex_;
    std::unordered_map<RelayRoute, ConnectionPtr> by_route_;
    mutable std::shared_mutex by_source_mutex_;
    std::unordered_map<SocketAddress, ConnectionPtr> by_source_;
    mutable std::shared_mutex by_probe_id_mutex_;
    std::unordered_map<ProbeId, ConnectionPtr, ArrayHash> by_probe_id_;
    std::mutex pending_stun_mutex_;
    std::unordered_map<StunTransactionId, PendingStun, ArrayHash> pending_stun_;
};

// The endpoint's UDP socket: IPv6 carrying IPv4 too, kept out of child processes, 4 MiB receive
// and 2 MiB send buffers (best effort), bound to [::]:0, non-blocking. Gives the system's error
// of the step that failed.
Result<UdpSocket> bind_mux_socket(const asio::any_io_executor& executor);

// Makes the mux over `socket` (none: relay only; then nothing is received and everything QUIC
// sends goes over the relay) and starts its receive task, which ends when the mux goes.
// `relay_tx` is the sending side of the relay-out queue (kRelayQueueCapacity places), whose
// receiving side the endpoint drains into relay batches.
Result<std::shared_ptr<Mux>> start_mux(std::optional<UdpSocket> socket,
                                       Sender<RelayDatagram> relay_tx);

}  // namespace corvane::link

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/close_cause.hpp"
#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/device_id.hpp"
#include "paths/path_keys.hpp"
#include "paths/socket_address.hpp"
#include "transport/quic_connection.hpp"

namespace corvane::link {

class QuicEndpoint;
class LinkConnection;

// One piece of a stream as it arrived: bytes in order, then its end or its reset.
struct StreamPiece {
    Bytes bytes;
    bool fin = false;
    std::optional<std::uint64_t> reset;
};

// The sending half of a stream. Copies share the stream.
class SendStream {
public:
    SendStream(std::shared_ptr<LinkConnection> connection, StreamId id, SetOnce<std::optional<std::uint64_t>> settled)
        : connection_(std::move(connection)), id_(id), settled_(std::move(settled)) {}

    StreamId id() const { return id_; }

    // Writes the pieces, in order, after everything written before: one whole write that no
    // other write of the stream can split. Fails when the stream was stopped or reset, or the
    // connection has ended. Waits while the stream holds too much the peer has not acknowledged.
    asio::awaitable<Status> write(std::vector<Bytes> pieces, bool finish = false);
    // Ends the stream after what was written.
    asio::awaitable<Status> finish();
    // Abandons the stream with an application code.
    void reset(std::uint64_t code);
    // Waits until the stream is settled: the peer acknowledged all of it after its end, or it
    // was stopped or reset (then with the code), or the connection ended.
    asio::awaitable<std::optional<std::uint64_t>> settled() const { return settled_.wait(); }

private:
    std::shared_ptr<LinkConnection> connection_;
    StreamId id_;
    SetOnce<std::optional<std::uint64_t>> settled_;
};

// The receiving half of a stream, for one reader; copies share it. Bytes count against the
// peer's flow-control window until they are taken from here, so a reader that stops taking slows
// the peer down. A stream whose last copy goes before its end is stopped (code 0).
class RecvStream {
public:
    // How the stream ended for this reader: the peer finished it, the peer reset it, this end
    // stopped it, or the connection ended first.
    enum class End : std::uint8_t { Finished, Reset, Stopped, Lost };

    RecvStream(std::shared_ptr<LinkConnection> connection, StreamId id, Receiver<StreamPiece> pieces);

    StreamId id() const { return state_->id; }

    // The next bytes of the stream, as many as have arrived; an empty result means the stream
    // has ended: end() says how.
    asio::awaitable<Bytes> read_some();
    // Fills `out` completely; false when the stream ends first.
    asio::awaitable<bool> read_exact(std::span<std::uint8_t> out);
    std::optional<End> end() const { return state_->end; }
    std::optional<std::uint64_t> reset_code() const { return state_->reset_code; }

    // Asks the peer to stop sending (STOP_SENDING with `code`); reading ends.
    void stop(std::uint64_t code) { state_->stop(code); }

private:
    struct State {
        State(std::shared_ptr<LinkConnection> connection, StreamId id, Receiver<StreamPiece> pieces)
            : connection(std::move(connection)), id(id), pieces(std::move(pieces)) {}
        ~State() { stop(0); }

        asio::awaitable<bool> fill();
        void give_back(std::size_t count);
        void stop(std::uint64_t code);

        std::shared_ptr<LinkConnection> connection;
        StreamId id;
        Receiver<StreamPiece> pieces;
        Bytes buffer;
        std::size_t taken = 0;  // bytes of buffer already read
        bool fin_seen = false;
        std::optional<End> end;
        std::optional<std::uint64_t> reset_code;
    };

    std::shared_ptr<State> state_;
};

// A bidirectional stream's two halves.
struct BidiStream {
    SendStream send;
    RecvStream recv;
};

// A QUIC connection of an endpoint, shared between its owner and the tasks that use it. The
// QUIC state itself lives on the endpoint's strand; every operation here goes there.
//
// The endpoint owns its connections (it drives them through their closing period after their
// users let go); a connection refers back to it only weakly, so that no connection keeps a
// closed or dropped endpoint, and with it every other connection, alive.
class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
public:
    LinkConnection(const std::shared_ptr<QuicEndpoint>& endpoint, SocketAddress remote);
    ~LinkConnection();
    LinkConnection(const LinkConnection&) = delete;
    LinkConnection& operator=(const LinkConnection&) = delete;

    const SocketAddress& remote() const { return remote_; }

    // Waits for the handshake: success, or the cause that ended the attempt.
    asio::awaitable<std::expected<void, CloseCause>> established() const;
    // Waits until the connection has closed, for whatever cause.
    asio::awaitable<CloseCause> closed() const { return closed_.wait(); }
    std::optional<CloseCause> close_cause() const { return closed_.get(); }
    bool is_closed() const { return closed_.is_set(); }

    // Closes at once with an application code and reason; does nothing once closed.
    void close(std::uint64_t code, std::string reason);

    // Sends one unreliable datagram; false, and nothing sent, when it is over kMaxDatagramSize.
    // Whatever else keeps it from the peer (no room, the connection gone) drops it silently.
    bool send_datagram(std::span<const std::uint8_t> bytes);
    // The next datagram received; none once the connection has ended. Datagrams that wait
    // unread beyond the transport's receive buffer are dropped.
    asio::awaitable<std::optional<Bytes>> read_datagram();

    // Opens a stream; a unidirectional one waits until the peer allows another. Fails when the
    // connection ends (or, bidirectional, when the peer allows none now).
    asio::awaitable<Result<BidiStream>> open_bidi();
    asio::awaitable<Result<SendStream>> open_uni();
    // The next stream the peer opens; none once the connection has ended.
    asio::awaitable<std::optional<BidiStream>> accept_bidi();
    asio::awaitable<std::optional<RecvStream>> accept_uni();

    // Waits until the peer has acknowledged everything written on the connection's streams, or
    // the connection has ended.
    asio::awaitable<void> flushed();

    // Known once established: the peer's device key from its certificate, and the 96 bytes of
    // path key material exported from the TLS session (none when the export failed).
    std::optional<DeviceId> peer_device_key() const;
    std::optional<ByteArray<kPathKeyMaterialSize>> path_key_material() const;

    // Read from the QUIC connection when asked: what it has sent and received up to now.
    QuicStats stats() const;

private:
    friend class QuicEndpoint;
    friend class Incoming;
    friend class SendStream;
    friend class RecvStream;

    // Runs `step` on the endpoint's strand and gives its result to the calling task.
    template <class F>
    auto on_strand(F& step) -> asio::awaitable<std::invoke_result_t<F&>>;

    // On the strand: takes the core's events and turns them into the waits' results.
    void dispatch_events();
    void on_event(QuicEvent& event);
    void on_handshake();
    void on_stream_opened(StreamId id);
    void deliver(StreamId id, StreamPiece piece);
    void on_datagram(Bytes bytes);
    void end_everything(const CloseCause& cause);
    SendStream make_send_stream(StreamId id);
    // Hands what the connection has to send to the endpoint, while there is one.
    void flush();

    // A stream the peer opened, waiting to be accepted. It holds nothing of the connection,
    // whose queue it waits in; the accepting call makes it whole. (Shared, as queue items are
    // copied.)
    struct PeerStream {
        StreamId id;
        std::shared_ptr<Receiver<StreamPiece>> pieces;
        std::optional<SetOnce<std::optional<std::uint64_t>>> settled;  // bidirectional only
    };

    const asio::strand<asio::any_io_executor> strand_;
    const std::weak_ptr<QuicEndpoint> endpoint_;
    const SocketAddress remote_;

    // Strand only.
    std::unique_ptr<QuicConnection> quic_;
    std::map<StreamId, Sender<StreamPiece>> readers_;
    std::map<StreamId, SetOnce<std::optional<std::uint64_t>>> settlements_;

    // Any thread. The queues' receiving sides are closed when the connection ends.
    SetOnce<std::expected<void, CloseCause>> established_;
    SetOnce<CloseCause> closed_;
    std::pair<Sender<Bytes>, Receiver<Bytes>> datagrams_ = unbounded_channel<Bytes>();
    std::atomic<std::size_t> datagram_bytes_{0};  // waiting in `datagrams_`
    std::pair<Sender<PeerStream>, Receiver<PeerStream>> bidi_streams_ = unbounded_channel<PeerStream>();
    std::pair<Sender<PeerStream>, Receiver<PeerStream>> uni_streams_ = unbounded_channel<PeerStream>();
    // A new version whenever the peer may have allowed more streams, and whenever it
    // acknowledged data: what waiting openers and writers watch.
    std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> credit_ = watch<std::uint64_t>(0);
    std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> progress_ = watch<std::uint64_t>(0);
    mutable std::mutex facts_mutex_;
    std::optional<DeviceId> peer_device_key_;
    std::optional<ByteArray<kPathKeyMaterialSize>> path_key_material_;
};

}  // namespace corvane::link

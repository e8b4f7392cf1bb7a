#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/close_cause.hpp"
#include "corvane/base/error.hpp"
#include "corvane/link/device_id.hpp"
#include "transport/quic_config.hpp"

struct ngtcp2_ccerr;
struct ngtcp2_vec;

namespace corvane::link {

using QuicClock = std::chrono::steady_clock;
using QuicTime = QuicClock::time_point;
using QuicAddress = boost::asio::ip::udp::endpoint;
using StreamId = std::int64_t;

// The largest datagram the link sends: it always fits one packet of the initial size, so a
// datagram never waits for room that will not come.
inline constexpr std::size_t kMaxDatagramSize = 1100;
// A buffer this large holds any packet a connection writes.
inline constexpr std::size_t kMaxPacketSize = 1500;

enum class StreamKind : std::uint8_t { Bidi, Uni };

// The second bit of a stream id tells the kind: clear for bidirectional streams.
inline bool is_bidi(StreamId id) { return (id & 0x2) == 0; }

// What a connection reports, in the order it happened.
struct HandshakeCompleted {};
// The peer opened a stream.
struct StreamOpened {
    StreamId id;
};
// Bytes of a stream, in order; `fin` marks its end. Each delivery counts against the flow-control
// window until the reader hands it back with `consume`.
struct StreamData {
    StreamId id;
    std::vector<std::uint8_t> bytes;
    bool fin = false;
};
// The peer abandoned the stream it was sending on.
struct StreamReset {
    StreamId id;
    std::uint64_t code;
};
// The stream is done in both directions: for a stream this end sends on, all its data is
// acknowledged, or it was reset or stopped (then `code` says with what).
struct StreamClosed {
    StreamId id;
    std::optional<std::uint64_t> code;
};
// The peer allows this end more streams: opening may succeed again.
struct StreamsAvailable {};
struct DatagramReceived {
    std::vector<std::uint8_t> bytes;
};
// The connection ended; the last event.
struct ConnectionClosed {
    CloseCause cause;
};
using QuicEvent = std::variant<HandshakeCompleted, StreamOpened, StreamData, StreamReset, StreamClosed,
                               StreamsAvailable, DatagramReceived, ConnectionClosed>;

struct QuicStats {
    std::uint64_t sent_bytes = 0;      // UDP payload bytes written
    std::uint64_t received_bytes = 0;  // UDP payload bytes received
    std::chrono::nanoseconds smoothed_rtt{0};
};

// One QUIC connection of the link, without I/O: it is fed the packets that arrive with the time
// of arrival, and gives the packets to send, the deadline of its next timer and its events. The
// driver runs it on one strand: neither it nor its TLS session is thread-safe.
//
// Stream data handed to `write` stays in place until the peer acknowledges it (the QUIC layer
// keeps pointers into it); received stream data counts against the flow-control windows until
// it is consumed, so a slow reader slows the peer rather than growing memory.
class QuicConnection {
public:
    // A client connection towards `remote`; its first packets are ready to write at once.
    static Result<std::unique_ptr<QuicConnection>> connect(std::shared_ptr<const QuicConfig> config,
                                                           const QuicAddress& local, const QuicAddress& remote,
                                                           std::string_view server_name, QuicTime now);

    // Whether a packet from an unknown peer can open a connection (a client's Initial packet).
    static bool is_initial(std::span<const std::uint8_t> packet);

    // The packet that refuses a connection from its client's first Initial packet without
    // keeping any state (CONNECTION_REFUSED); empty when the packet cannot be answered.
    static std::vector<std::uint8_t> refusal(std::span<const std::uint8_t> first_packet);

    // A server connection from a client's first Initial packet, which it reads at once.
    static Result<std::unique_ptr<QuicConnection>> accept(std::shared_ptr<const QuicConfig> config,
                                                          const QuicAddress& local, const QuicAddress& remote,
                                                          std::span<const std::uint8_t> first_packet, QuicTime now);

    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // One received UDP payload.
    void receive(std::span<const std::uint8_t> packet, QuicTime now);
    // Writes the next packet to send into `out` (at least kMaxPacketSize bytes) and gives its
    // length; 0 when there is nothing to send now.
    std::size_t write_packet(std::span<std::uint8_t> out, QuicTime now);
    // When `on_timer` is next due; none when no timer runs (the connection is finished).
    std::optional<QuicTime> next_timer() const;
    // Runs the timers that are due: loss recovery, acknowledgements, keep-alive, idle time-out,
    // the end of the closing period.
    void on_timer(QuicTime now);
    std::optional<QuicEvent> next_event();

    // Opens a stream of this end; fails when the peer's stream limit is reached for now.
    Result<StreamId> open_stream(StreamKind kind);
    // How many more streams of the kind this end may open now.
    std::uint64_t streams_left(StreamKind kind) const;
    // Queues bytes on a stream this end may send on, and its end with `fin`. Fails once the
    // stream is closed, finished, reset, or found stopped by the peer.
    Status write(StreamId id, std::vector<std::uint8_t> bytes, bool fin);
    // Bytes written on the stream and not yet acknowledged by the peer (none once the stream is
    // given up: the peer no longer wants them).
    std::uint64_t unacknowledged_bytes(StreamId id) const;
    // The same over every stream.
    std::uint64_t unacknowledged_bytes() const;
    // Hands `count` received bytes of the stream back to the flow-control windows.
    void consume(StreamId id, std::uint64_t count);
    // Asks the peer to stop sending on the stream (STOP_SENDING with `code`).
    void stop_reading(StreamId id, std::uint64_t code);
    // Abandons this end's sending on the stream (RESET_STREAM with `code`).
    void reset_stream(StreamId id, std::uint64_t code);

    // Queues a datagram; false, and nothing queued, when it is over kMaxDatagramSize bytes.
    // Datagrams are unreliable: one that cannot be sent (no peer support, connection gone, send
    // buffer full) is dropped.
    bool send_datagram(std::span<const std::uint8_t> bytes);

    // Closes with an application code; the peer sees the code and the reason.
    void close(std::uint64_t code, std::string_view reason, QuicTime now);

    const QuicConfig& config() const { return *config_; }
    bool handshake_completed() const { return handshake_completed_; }
    bool is_closed() const { return state_ >= State::Closing; }
    // Nothing is left to send or to answer: the driver may drop the connection.
    bool is_finished() const { return state_ == State::Finished; }
    const std::optional<CloseCause>& close_cause() const { return close_cause_; }

    // Keying material of the TLS 1.3 session (RFC 8446 exporter) for `label`, no context.
    Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label, std::size_t size) const;
    // The DER of the peer's end-entity certificate, once the handshake has shown it.
    std::optional<std::vector<std::uint8_t>> peer_certificate() const;
    // The Ed25519 key of that certificate; none without a certificate or with another key form.
    std::optional<DeviceId> peer_device_key() const;
    // The traffic and round-trip time so far; unlike the rest, callable from any thread.
    QuicStats stats() const;

private:
    struct Tls;
    struct Callbacks;
    enum class State : std::uint8_t { Open, Closing, Draining, Finished };

    // The data of one stream this end sends on, in chunks that do not move while the QUIC layer
    // may point into them: from the first chunk not yet acknowledged to the last one written.
    struct SendStream {
        std::deque<std::vector<std::uint8_t>> chunks;
        std::uint64_t base_offset = 0;        // stream offset of chunks.front()
        std::size_t next_chunk = 0;           // the chunk that holds sent_offset
        std::uint64_t next_chunk_offset = 0;  // stream offset of that chunk
        std::uint64_t sent_offset = 0;        // handed to the QUIC layer up to here
        std::uint64_t queued_offset = 0;      // written by the application up to here
        bool fin_queued = false;
        bool fin_sent = false;
        bool abandoned = false;  // stopped by the peer or reset here: nothing more goes

        bool has_pending() const { return sent_offset < queued_offset || (fin_queued && !fin_sent); }
        // The unsent bytes as up to `capacity` pieces; true when they are all of them.
        bool gather(ngtcp2_vec* out, std::size_t capacity, std::size_t& count) const;
        void advance(std::uint64_t accepted, bool with_fin);
        void acknowledge(std::uint64_t up_to);
        // Gives the stream up: what was not sent never will be, and nothing waits for the rest.
        void abandon();
    };

    QuicConnection(std::shared_ptr<const QuicConfig> config);
    Status start(const QuicAddress& local, const QuicAddress& remote, std::span<const std::uint8_t> first_packet,
                 std::string_view server_name, QuicTime now);
    Status start_tls(std::string_view server_name);

    bool alpn_agreed() const;
    void report_handshake();
    void push_event(QuicEvent event);
    void on_error(int error, QuicTime now);
    void send_close(const ngtcp2_ccerr& close_error, CloseCause cause, QuicTime now);
    void enter_quiet_period(State state, CloseCause cause, QuicTime now);
    void finish(CloseCause cause);
    void announce_close(CloseCause cause);
    std::size_t write_stream_packet(std::span<std::uint8_t> out, QuicTime now);
    SendStream* pick_stream(const std::vector<StreamId>& blocked, StreamId& id);
    void end_burst(QuicTime now);
    void pop_datagram();
    void clear_datagrams();

    std::shared_ptr<const QuicConfig> config_;
    std::unique_ptr<Tls> tls_;
    State state_ = State::Open;
    bool handshake_completed_ = false;
    std::optional<CloseCause> close_cause_;
    // This end's reason for refusing the peer during the handshake, kept for the close cause:
    // only the TLS alert number reaches the peer.
    std::optional<std::string> refusal_;
    bool stateless_reset_ = false;

    std::deque<QuicEvent> events_;
    std::size_t received_datagram_bytes_ = 0;  // in DatagramReceived events not yet taken

    std::map<StreamId, SendStream> send_streams_;
    StreamId last_stream_ = -1;  // the stream served last, for taking turns
    std::deque<std::vector<std::uint8_t>> datagrams_;
    std::size_t queued_datagram_bytes_ = 0;

    std::vector<std::uint8_t> close_packet_;
    bool close_packet_due_ = false;
    std::uint64_t received_while_closing_ = 0;
    QuicTime closing_ends_{};

    std::size_t burst_bytes_ = 0;
    // Kept as packets are written and read, so that stats() can be asked from any thread and
    // tells what the connection has done up to that moment.
    std::atomic<std::uint64_t> sent_bytes_{0};
    std::atomic<std::uint64_t> received_bytes_{0};
    std::atomic<std::int64_t> smoothed_rtt_ns_{0};
};

}  // namespace corvane::link

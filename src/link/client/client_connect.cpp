#include "corvane/link/client_connect.hpp"

#include <optional>
#include <utility>

#include "client/client_service.hpp"
#include "common/close_cause.hpp"
#include "common/end_reason.hpp"
#include "common/retry_delay.hpp"
#include "common/service_url.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/device_name.hpp"
#include "corvane/link/hex.hpp"
#include "transport/connection_path_keys.hpp"
#include "transport/session_open.hpp"
#include "transport/quic_config.hpp"
#include "client/client_log.hpp"

namespace corvane::link {
namespace {

constexpr std::string_view kEvicted = "evicted by the service (4002)";
// Evictions that are followed by another join; the next one ends the call.
constexpr std::uint64_t kEvictionRetries = 4;

using Failure = std::unexpected<ConnectError>;

// What the request says once every part of it has been checked.
struct CheckedRequest {
    std::shared_ptr<const Identity> identity;
    DeviceId host;
    boost::urls::url service;
    std::optional<Secret<16>> pairing_secret;
};

// The request's parts in a fixed order, before anything touches the network.
std::expected<CheckedRequest, ConnectError> check_request(const ConnectRequest& request) {
    auto identity = identity_from_secret(request.identity_secret.view());
    if (!identity) return Failure(identity.error());
    const auto host_key = parse_hex32(trim_unicode_white_space(request.host_id));
    if (!host_key) return Failure(ConnectError::invalid("a device id is 64 hex digits"));
    const DeviceId host(*host_key);
    if (host == identity->device_id()) return Failure(ConnectError::invalid("the host id is this device's own"));
    auto service = check_service_url(request.service_url);
    if (!service) return Failure(service.error());
    std::optional<Secret<16>> pairing_secret;
    if (request.pairing_secret) {
        const auto bytes = request.pairing_secret->view();
        if (bytes.size() != 16) return Failure(ConnectError::invalid("a pairing secret is 16 bytes"));
        pairing_secret.emplace(bytes.first<16>());
    }
    return CheckedRequest{std::make_shared<const Identity>(std::move(*identity)), host, std::move(*service),
                          std::move(pairing_secret)};
}

asio::awaitable<JoinResult> join_with_evictions(const HelloContext& hello, const ClientOptions& options) {
    std::uint64_t evictions = 0;
    std::uint64_t retry = 0;
    for (;;) {
        auto joined = co_await join_room(hello, false, options.times, options.wall_clock);
        const bool evicted = !joined && joined.error() == ConnectError::closed(std::string(kEvicted));
        if (!evicted || evictions >= kEvictionRetries) co_return std::move(joined);
        ++evictions;
        log::info(kClientLog, "evicted while joining: trying again");
        co_await sleep_for(options.times.retry_wait(retry));
    }
}

// The join as a task of its own on `strand`, with copies of what it reads, so that an
// abandoned call can end it without leaving it a dangling reference.
class JoinOnStrand {
public:
    JoinOnStrand(const asio::strand<asio::any_io_executor>& strand, HelloContext hello, ClientOptions options)
        : task_(spawn_on(strand, run(result_, std::move(hello), std::move(options)), "client join")) {}
    JoinOnStrand(const JoinOnStrand&) = delete;
    JoinOnStrand& operator=(const JoinOnStrand&) = delete;
    ~JoinOnStrand() { task_.abort(); }

    asio::awaitable<JoinResult> result() {
        co_await task_.join();
        // Only a join that failed inside (a task that threw) leaves no result.
        if (!*result_) co_return std::unexpected(ConnectError::service_unreachable("the join failed"));
        co_return std::move(**result_);
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<std::optional<JoinResult>> out, HelloContext hello,
                                     ClientOptions options) {
        out->emplace(co_await join_with_evictions(hello, options));
    }

    std::shared_ptr<std::optional<JoinResult>> result_ = std::make_shared<std::optional<JoinResult>>();
    TaskHandle task_;
};

// Until the session takes it over, a failed or abandoned call raises the stop flag and closes
// the endpoint, so that the service loop, the gathering and the mux end with the call.
class StopOnFailure {
public:
    StopOnFailure(WatchSender<bool> stop, std::shared_ptr<QuicEndpoint> endpoint)
        : stop_(std::move(stop)), endpoint_(std::move(endpoint)) {}
    StopOnFailure(const StopOnFailure&) = delete;
    StopOnFailure& operator=(const StopOnFailure&) = delete;
    ~StopOnFailure() {
        if (!stop_) return;
        stop_->send(true);
        endpoint_->close(kCloseNormal, "closed");
    }

    WatchReceiver<bool> subscribe() const { return stop_->subscribe(); }
    WatchSender<bool> release() {
        WatchSender<bool> stop = std::move(*stop_);
        stop_.reset();
        return stop;
    }

private:
    std::optional<WatchSender<bool>> stop_;
    std::shared_ptr<QuicEndpoint> endpoint_;
};

ConnectError control_stream_error(const LinkConnection& connection) {
    if (const auto cause = connection.close_cause()) return ConnectError::closed(end_reason_word(*cause));
    return ConnectError::closed("no control stream");
}

// The one bidirectional stream, opened by its first byte, which the host reads before anything.
asio::awaitable<std::expected<BidiStream, ConnectError>> open_host_control_stream(
    std::shared_ptr<LinkConnection> connection) {
    auto opened = co_await open_control_stream(*connection);
    if (!opened) co_return Failure(control_stream_error(*connection));
    co_return std::move(*opened);
}

// The dial over the relay and its handshake, bounded by times.handshake.
asio::awaitable<std::expected<std::shared_ptr<LinkConnection>, ConnectError>> dial_host(
    std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<const QuicConfig> config, SocketAddress host,
    Clock::duration bound) {
    auto dialled = co_await endpoint->connect(std::move(config), std::move(host), "corvane");
    if (!dialled) co_return Failure(ConnectError::invalid(dialled.error().chain_text()));
    auto connection = std::move(*dialled);
    auto handshake = connection->established();
    const auto established = co_await with_timeout(bound, std::move(handshake));
    if (!established) co_return Failure(ConnectError::timed_out());
    if (!*established) co_return Failure(connect_error_from_quic(established->error()));
    co_return connection;
}

// What the connect makes once the host has welcomed it: the mux with the host's entry, the
// endpoint, and the queues and cells its tasks share.
struct LinkParts {
    std::shared_ptr<Mux> mux;
    std::shared_ptr<MuxConnection> host;
    std::shared_ptr<QuicEndpoint> endpoint;
    std::optional<Receiver<RelayDatagram>> relay_outbox;
    std::pair<Sender<PathMessage>, Receiver<PathMessage>> cands = channel<PathMessage>(kCandsInboxCapacity);
    std::pair<Sender<std::string>, Receiver<std::string>> signals = unbounded_channel<std::string>();
    SetOnce<std::shared_ptr<LinkConnection>> connection_cell;
    SetOnce<std::string_view> end_reason;
};

// The UDP socket (none with the relay flag), the mux over it, the host's entry under its
// placeholder with the one relay route a client has, and the endpoint that dials.
std::expected<LinkParts, ConnectError> make_link_parts(Runtime& runtime, bool relay_only) {
    std::optional<UdpSocket> socket;
    if (!relay_only) {
        auto bound = bind_mux_socket(runtime.executor());
        if (!bound) return Failure(ConnectError::invalid(bound.error().chain_text()));
        socket.emplace(std::move(*bound));
    }
    auto relay = channel<RelayDatagram>(kRelayQueueCapacity);
    auto started = start_mux(std::move(socket), std::move(relay.first));
    if (!started) return Failure(io_connect_error(started.error().chain_text()));
    LinkParts parts;
    parts.mux = std::move(*started);
    parts.relay_outbox.emplace(std::move(relay.second));
    parts.host = std::make_shared<MuxConnection>(placeholder_address(1));
    parts.mux->add_connection(parts.host);
    parts.mux->set_relay_route(parts.host, RelayRoute::host());
    parts.endpoint = QuicEndpoint::start(runtime.executor(), parts.mux, false);
    return parts;
}

void start_service_loop(LinkParts& parts, ServiceSocket socket, const HelloContext& hello, const ClientOptions& options,
                        const asio::strand<asio::any_io_executor>& strand, WatchReceiver<bool> stop) {
    ClientServiceContext service{
        .socket = std::move(socket),
        .hello = hello,
        .mux = parts.mux,
        .host = parts.host,
        .relay_outbox = std::move(*parts.relay_outbox),
        .cands_inbox = std::move(parts.cands.first),
        .signal_outbox = std::move(parts.signals.second),
        .connection_cell = parts.connection_cell,
        .end_reason_cell = parts.end_reason,
        .stop = std::move(stop),
        .times = options.times,
        .wall_clock = options.wall_clock,
        .strand = strand,
    };
    spawn_on(strand, client_service_loop(std::move(service)), "client service loop");
}

// Gathering and the path loop, which writes the session's path cell.
void start_path_loop(Runtime& runtime, LinkParts& parts, const ConnectRequest& request, PathKeys keys,
                     WatchSender<PathKind> path_cell, const ClientOptions& options, const WatchReceiver<bool>& stop) {
    ClientPathContext path{
        .mux = parts.mux,
        .host = parts.host,
        .probe_window = request.probe_window,
        .loopback = request.loopback,
        .relay = request.relay,
        .candidates = start_gathering(runtime, parts.mux, request.loopback, stop,
                                      GatherOptions{.servers = options.stun_servers}),
        .signal_outbox = std::move(parts.signals.first),
        .cands_inbox = std::move(parts.cands.second),
        .path_kind = std::move(path_cell),
        .keys = std::move(keys),
        .stop = stop,
        .times = {},
    };
    spawn(runtime.executor(), client_path_loop(std::move(path)), "client path loop");
}

// The session on the connection, and the path loop that moves it; from here on the session's end
// stops the link's tasks.
std::shared_ptr<LinkSession> start_session(Runtime& runtime, LinkParts& parts, std::shared_ptr<LinkConnection> connection,
                                           BidiStream control, PathKeys keys, const ConnectRequest& request,
                                           const DeviceId& host, std::string host_name, const ClientOptions& options,
                                           StopOnFailure& stop) {
    const auto stop_watch = stop.subscribe();
    SessionOpening opening{
        .is_host = false,
        .peer_id = host.text(),
        .peer_name = std::move(host_name),
        .mux = parts.mux,
        .end_reason = parts.end_reason,
        .on_end = on_session_end(runtime.executor(), stop.release(), parts.endpoint, connection, options.times.stopper),
        .max_video_frames = kDefaultMaxVideoFrames,
        .max_video_bytes = kDefaultMaxVideoBytes,
        .video_hook = {},
    };
    auto opened = open_link_session(runtime.executor(), std::move(connection), std::move(control), std::move(opening));
    start_path_loop(runtime, parts, request, std::move(keys), std::move(opened.path_cell), options, stop_watch);
    return std::move(opened.session);
}

}  // namespace

Clock::duration join_retry_wait(std::uint64_t& attempt) {
    return std::chrono::duration_cast<Clock::duration>(retry_delay(attempt));
}

// GCC 12 pairs Asio's aligned_alloc for this coroutine's frame with the frame's own operator
// delete, which releases it with the matching aligned free, and warns although they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ConnectResult> connect_to_host(Runtime& runtime, ConnectRequest request, ClientOptions options) {
    auto checked = check_request(request);
    if (!checked) co_return Failure(std::move(checked.error()));
    const HelloContext hello{
        .device_name = clip_name(request.device_name),
        .room_url = room_socket_url(checked->service, room_id(checked->host), true),
        .identity = checked->identity,
        .host_key = checked->host,
        .pairing_secret = checked->pairing_secret,
    };

    // The room socket is used from this strand alone: by the join here, then by the service loop.
    const auto strand = asio::make_strand(runtime.executor());
    JoinOnStrand joining(strand, hello, options);
    auto joined = co_await joining.result();
    if (!joined) co_return Failure(std::move(joined.error()));
    const std::string host_text = short_id(checked->host);
    log::info(kClientLog, "welcomed by host {}", host_text);

    auto parts = make_link_parts(runtime, request.relay);
    if (!parts) co_return Failure(std::move(parts.error()));
    StopOnFailure stop(watch(false).first, parts->endpoint);
    start_service_loop(*parts, std::move(joined->socket), hello, options, strand, stop.subscribe());

    auto config = client_quic_config(*checked->identity, checked->host);
    if (!config) co_return Failure(std::move(config.error()));
    auto dialled = co_await dial_host(parts->endpoint, std::move(*config), parts->host->quic_addr(),
                                      options.times.handshake);
    if (!dialled) co_return Failure(std::move(dialled.error()));
    parts->connection_cell.set(*dialled);
    auto control = co_await open_host_control_stream(*dialled);
    if (!control) co_return Failure(std::move(control.error()));
    auto keys = path_keys(**dialled, false);
    if (!keys) co_return Failure(ConnectError::closed("no session keys"));

    log::info(kClientLog, "session with host {} open (relay)", host_text);
    co_return start_session(runtime, *parts, std::move(*dialled), std::move(*control), std::move(*keys), request,
                            checked->host, std::move(joined->host_name), options, stop);
}
#pragma GCC diagnostic pop

asio::awaitable<ConnectResult> connect_saved_host(Runtime& runtime, SavedHost host, SecretBytes identity_secret,
                                                  std::string device_name, bool loopback, bool relay,
                                                  ClientOptions options) {
    ConnectRequest request{
        .service_url = std::move(host.service_url),
        .identity_secret = std::move(identity_secret),
        .device_name = std::move(device_name),
        .host_id = std::move(host.host_id),
        .pairing_secret = std::nullopt,
        .probe_window = std::nullopt,
        .loopback = loopback,
        .relay = relay,
    };
    return connect_to_host(runtime, std::move(request), std::move(options));
}

}  // namespace corvane::link

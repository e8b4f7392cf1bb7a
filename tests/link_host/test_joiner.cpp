/*
 * Plays the device's side of a room: it joins over a WebSocket, exchanges signed hellos and runs
 * QUIC to the host through the relay. Outgoing QUIC datagrams pass from the mux through relay_out_
 * and forward_relay() into out_, which write_room() empties into the socket; hellos use the same
 * queue. read_room() sends binary messages back to the mux and signals to answers_, where hello()
 * waits for them. The public calls block the caller, and join() must come first because it starts
 * these tasks.
 */
#include "test_joiner.hpp"

#include <sodium.h>

#include "common/service_url.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/service_frame.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "identity/signed_hello.hpp"
#include "paths/socket_address.hpp"
#include "signalling/relay_batch.hpp"
#include "transport/quic_config.hpp"

namespace corvane::link::testing {

namespace {

using namespace std::chrono_literals;

// Long enough for any machine; every wait ends as soon as what it waits for happens.
constexpr auto kJoinerPatience = 20s;

}  // namespace

// Sets up QUIC before there is any socket. placeholder_address(1) stands for the host: dial()
// connects to the same address, and the mux sends what goes there over the relay route.
TestJoiner::TestJoiner(Runtime& runtime, const std::string& service_url, const DeviceId& host)
    : runtime_(runtime), service_url_(service_url), host_(host), strand_(asio::make_strand(runtime.executor())) {
    auto [relay_tx, relay_rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    relay_out_.emplace(std::move(relay_rx));
    mux_ = start_mux(std::nullopt, std::move(relay_tx)).value();
    host_entry_ = std::make_shared<MuxConnection>(placeholder_address(1));
    mux_->add_connection(host_entry_);
    mux_->set_relay_route(host_entry_, RelayRoute::host());
    endpoint_ = QuicEndpoint::start(runtime.executor(), mux_, false);
}

// The tasks use this object's members, so each must have finished before those are destroyed. All
// are aborted before the first join.
TestJoiner::~TestJoiner() {
    endpoint_->close(0, "closed");
    for (const auto& task : tasks_) task.abort();
    for (const auto& task : tasks_) runtime_.block_on(task.join());
}

// False when the URL is bad, the attempt times out or the service refuses. A joiner gives no
// authorization, unlike a host.
bool TestJoiner::join() {
    const auto service = check_service_url(service_url_);
    if (!service) return false;
    const auto url = room_socket_url(*service, room_id(host_), true);
    auto opened = runtime_.block_on(with_timeout(kJoinerPatience, connect_service_with_timeout(url, std::nullopt)));
    if (!opened || !*opened) return false;
    auto socket = std::make_shared<ServiceSocket>(std::move(**opened));
    // Reader and writer share a strand, so their use of the socket never overlaps, and both hold a
    // reference to it. The relay task touches only channels and needs no strand.
    tasks_.push_back(spawn_on(strand_, read_room(socket), "joiner reader"));
    tasks_.push_back(spawn_on(strand_, write_room(socket), "joiner writer"));
    tasks_.push_back(spawn(runtime_.executor(), forward_relay(), "joiner relay"));
    return true;
}

// Runs until the socket closes. Text that doesn't parse, isn't a Msg or holds no signal is
// skipped, so stray frames can't end the task.
asio::awaitable<void> TestJoiner::read_room(std::shared_ptr<ServiceSocket> socket) {
    for (;;) {
        const ServiceMessage message = co_await socket->read();
        if (message.kind == ServiceMessage::Kind::Closed) co_return;
        if (message.kind == ServiceMessage::Kind::Binary) {
            mux_->deliver_relayed(RelayRoute::host(), as_bytes(message.data));
            continue;
        }
        auto frame = parse_service_frame(message.data);
        if (!frame) continue;
        const auto* msg = std::get_if<Msg>(&*frame);
        if (!msg) continue;
        // Doesn't wait for room, so a test that reads no answers can't hold up the relayed
        // packets.
        if (auto signal = signal_from_value(msg->data)) answers_.first.try_send(std::move(*signal));
    }
}

// The only writer to the socket; it ends when the queue closes or a send fails.
asio::awaitable<void> TestJoiner::write_room(std::shared_ptr<ServiceSocket> socket) {
    for (;;) {
        auto out = co_await out_.second.recv();
        if (!out) co_return;
        if (out->binary) {
            const auto sent = co_await socket->send_binary(out->bytes);
            if (!sent) co_return;
        } else {
            const std::string text(out->bytes.begin(), out->bytes.end());
            const auto sent = co_await socket->send_text(text);
            if (!sent) co_return;
        }
    }
}

asio::awaitable<void> TestJoiner::forward_relay() {
    for (;;) {
        auto datagram = co_await relay_out_->recv();
        if (!datagram) co_return;
        // Each datagram is packed alone, so none waits for others to fill a batch.
        std::vector<RelayDatagram> one;
        one.push_back(std::move(*datagram));
        for (auto& batch : pack_relay_batches(one)) {
            RoomOut out{true, std::move(batch)};
            // The result is ignored: a batch that isn't taken is lost as on a network, and QUIC
            // recovers from lost packets.
            out_.first.try_send(std::move(out));
        }
    }
}

// Returns "welcome", "reject " with the host's text, or "nothing" when no valid answer comes in
// time. The fresh nonce ties the answer to this hello.
std::string TestJoiner::hello(const Identity& identity, std::optional<PairingProof> proof, bool resume) {
    Nonce nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    const auto now_ms = protocol::unix_time_micros() / 1000;
    const auto signed_hello = sign_hello(identity, host_, "Test device", nonce, now_ms, proof, resume);
    const auto text = client_msg_frame(signal_to_value(signed_hello));
    RoomOut out{false, Bytes(text.begin(), text.end())};
    out_.first.try_send(std::move(out));
    for (;;) {
        auto answer = runtime_.block_on(answers_.second.recv_for(kJoinerPatience));
        if (!answer || !*answer) return "nothing";
        const auto verified = verify_host_answer(host_, identity.device_id(), nonce, **answer);
        switch (verified.kind) {
            case HostAnswer::Kind::Welcome: return "welcome";
            case HostAnswer::Kind::Reject: return "reject " + verified.text;
            // An answer that doesn't verify for this nonce and device is passed over; the next one
            // gets a full wait of its own.
            case HostAnswer::Kind::Invalid: break;
        }
    }
}

// Waits twice, first for the connection object and then for its handshake. Timeouts get a made-up
// cause with code 0, while a failed handshake returns its own.
std::expected<std::shared_ptr<LinkConnection>, CloseCause> TestJoiner::dial(const Identity& identity) {
    const auto config = client_quic_config(identity, host_).value();
    auto dialled = runtime_.block_on(with_timeout(kJoinerPatience, endpoint_->connect(config, placeholder_address(1), "corvane")));
    if (!dialled || !*dialled) return std::unexpected(CloseCause{CloseCause::Kind::LocalTransport, 0, "no dial"});
    const auto connection = **dialled;
    auto established = runtime_.block_on(with_timeout(kJoinerPatience, connection->established()));
    if (!established) return std::unexpected(CloseCause{CloseCause::Kind::IdleTimeout, 0, "no handshake"});
    if (!*established) return std::unexpected(established->error());
    return connection;
}

// The byte is written at once because a QUIC peer learns of a stream only when a frame for it
// arrives.
std::optional<BidiStream> TestJoiner::open_control(LinkConnection& connection, std::uint8_t opening) {
    auto opened = runtime_.block_on(with_timeout(kJoinerPatience, connection.open_bidi()));
    if (!opened || !*opened) return std::nullopt;
    auto& stream = *opened;
    std::vector<Bytes> first;
    first.push_back(Bytes{opening});
    const auto written = runtime_.block_on(stream->send.write(std::move(first)));
    if (!written) return std::nullopt;
    return std::move(*stream);
}

// Empty means the connection was still open when the patience ran out.
std::optional<CloseCause> TestJoiner::closed(LinkConnection& connection) {
    return runtime_.block_on(with_timeout(kJoinerPatience, connection.closed()));
}

}  // namespace corvane::link::testing

// Link sessions between a client and a host over two muxes: relay-only, joined by the in-process
// relay pump, and direct on loopback.
//
// GCC 12 mishandles two things inside coroutines, so the coroutines here avoid them: co_await
// inside the test macros, and lambdas with captures or braced lists inside a co_await expression.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "common/end_reason.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/hex.hpp"
#include "identity/certificate.hpp"
#include "support/log_capture.hpp"
#include "support/relay_pump.hpp"
#include "link/testing/test_keys.hpp"
#include "transport/connection_path_keys.hpp"
#include "transport/session_open.hpp"
#include "transport/quic_endpoint.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using corvane::test::PumpDirection;
using corvane::test::PumpPacket;
using corvane::test::PumpVerdict;
using corvane::test::RelayPump;

const PeerId kClientPeer{0xC1, 0x1E, 0x47, 0x01};

// The relay path gives the muxes no socket at all, so no packet can get round the pump; the direct
// path gives each one a UDP socket.
enum class Path { Relay, Direct };

// One end: its mux, its entry for the other end and its QUIC endpoint.
struct SessionEnd {
    std::shared_ptr<Mux> mux;
    std::optional<Receiver<RelayDatagram>> relay_out;
    std::shared_ptr<MuxConnection> peer;
    std::shared_ptr<QuicEndpoint> endpoint;
};

// What one end made of the connection.
struct Opened {
    std::shared_ptr<LinkConnection> connection;
    std::optional<PathKeys> keys;
    std::shared_ptr<LinkSession> session;
    std::optional<Receiver<LinkEvent>> events;
    // The session gets a copy of this cell, and copies share the value: a test can set a reason
    // after the session has started and still see it win over the close.
    SetOnce<std::string_view> end_reason;
    std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);
    // This end's path cell; each end keeps its own, since both ends open at the same time.
    std::optional<WatchSender<PathKind>> path_cell;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fixed by size and seed, as std::mt19937 gives the same sequence everywhere, so a test can
// rebuild an expected message instead of keeping it.
Bytes message_of(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::mt19937 random(seed);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
}

// The transport table with short time-outs, for the tests of a silent peer.
std::shared_ptr<const TransportConfig> short_idle(std::uint64_t bidi, std::uint64_t uni) {
    auto config = std::make_shared<TransportConfig>(*transport_config(bidi, uni));
    // Three keep-alive intervals fit into the idle time-out, so a quiet but live connection stays
    // up and only a peer that is really silent lets the 600 ms run out.
    config->idle_timeout = 600ms;
    config->keep_alive_interval = 200ms;
    return config;
}

// Runs each test once per path. The ends are joined in the constructor; open_both then runs the
// client's and the host's steps at the same time and hands back one Opened for each. Tests that go
// through several connections call close_ends and join_ends to get a fresh pair, while the
// runtime, identities and certificates stay the same.
class LinkSessionTest : public ::testing::TestWithParam<Path> {
public:
    LinkSessionTest() { join_ends(); }
    ~LinkSessionTest() override { close_ends(); }

    // Two new ends, joined by the relay pump or by their loopback addresses.
    void join_ends() {
        host_ = make_end(true);
        client_ = make_end(false);
        // An Opened left from an earlier case would make the next one look as if the host had let
        // the client in.
        host_opened_.reset();
        if (GetParam() == Path::Relay) {
            pump_.reset();
            pump_.emplace(runtime_.executor(), host_.mux, std::move(*host_.relay_out));
            // The host addresses its client by relay peer id, while the client has just the one
            // host to name. The pump must know the client under the same id, kClientPeer.
            host_.mux->set_relay_route(host_.peer, RelayRoute::peer(kClientPeer));
            client_.mux->set_relay_route(client_.peer, RelayRoute::host());
            pump_->add_client(kClientPeer, client_.mux, std::move(*client_.relay_out));
        } else {
            host_.mux->set_direct_address(host_.peer, loopback(client_));
            client_.mux->set_direct_address(client_.peer, loopback(host_));
        }
    }

    void close_ends() {
        client_.endpoint->close(0, "closed");
        host_.endpoint->close(0, "closed");
    }

    // Builds mux, entry and endpoint in that order, since the endpoint runs over the mux. A host
    // starts with a configuration that names no device and completes no handshake by itself: a
    // device gets in only through accept() with a configuration made for it.
    SessionEnd make_end(bool host) {
        SessionEnd end;
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        end.relay_out.emplace(std::move(rx));
        std::optional<UdpSocket> socket;
        if (GetParam() == Path::Direct) socket = bind_mux_socket(runtime_.executor()).value();
        end.mux = start_mux(std::move(socket), std::move(tx)).value();
        // The client knows its host as [100::1]:1, the host its first connection as [100::1]:1.
        end.peer = std::make_shared<MuxConnection>(placeholder_address(1));
        end.mux->add_connection(end.peer);
        const auto standing = host ? host_quic_config(host_identity_, std::nullopt).value() : nullptr;
        end.endpoint = QuicEndpoint::start(runtime_.executor(), end.mux, host, standing);
        return end;
    }

    static SocketAddress loopback(const SessionEnd& end) {
        return SocketAddress::v4({127, 0, 0, 1}, *end.mux->local_port());
    }

    // The configuration of a connection attempt, optionally changed by the test.
    QuicConfigParams params(QuicRole role, std::optional<DeviceId> peer) {
        const DeviceCertificate& made = role == QuicRole::Client ? client_certificate_ : host_certificate_;
        QuicConfigParams p;
        p.role = role;
        p.certificate = made.certificate;
        p.private_key = made.private_key.view();
        p.verifier = std::make_shared<const DeviceVerifier>(peer);
        // The limits are for streams the peer may open, bidirectional first: the host takes one,
        // the control stream, and the client takes none of those but up to 64 one-way streams.
        p.transport = role == QuicRole::Client ? transport_config(0, 64) : transport_config(1, 0);
        p.refuse_migration = role == QuicRole::Server;
        return p;
    }

    // The endpoints' last step: the session on the opened connection.
    void start(Opened& opened, BidiStream control, bool is_host, const DeviceId& peer) {
        // Needs an established connection with its control stream. The opening takes copies of the
        // reason cell and of the pointer to the counter, so the session does not depend on where
        // opened is moved afterwards.
        SessionOpening opening{
            .is_host = is_host,
            .peer_id = hex_encode(peer.bytes()),
            .peer_name = is_host ? "client device" : "host device",
            .mux = is_host ? host_.mux : client_.mux,
            .end_reason = opened.end_reason,
            .on_end = [ends = opened.ends] { ++*ends; },
            .video_hook = video_hook_,
        };
        auto started = open_link_session(runtime_.executor(), opened.connection, std::move(control), std::move(opening));
        opened.session = std::move(started.session);
        opened.path_cell.emplace(std::move(started.path_cell));
        // The receiver can be taken only once, so it is kept beside the session for the whole
        // test.
        opened.events = opened.session->take_event_receiver();
    }

    // The client's steps: dial, open the control stream with its opening byte, derive the keys,
    // start the session.
    asio::awaitable<std::expected<Opened, CloseCause>> open_client(std::shared_ptr<const QuicConfig> config) {
        // connect() succeeds before the handshake is done. A refused key or protocol shows only in
        // established(), and its CloseCause is handed back for the tests that expect it; the
        // control stream and the keys come after that point.
        Opened opened;
        auto dialled = co_await client_.endpoint->connect(config, placeholder_address(1), "corvane");
        opened.connection = dialled.value();
        const auto established = co_await opened.connection->established();
        if (!established) co_return std::unexpected(established.error());
        auto control = co_await open_control_stream(*opened.connection);
        EXPECT_TRUE(control);
        opened.keys = path_keys(*opened.connection, false);
        start(opened, std::move(*control), false, host_identity_.device_id());
        co_return opened;
    }

    // The host's steps for an admitted device: accept with the configuration pinned to it,
    // check the key, take the control stream and its opening byte, derive the keys, start.
    asio::awaitable<std::expected<Opened, CloseCause>> open_host(std::shared_ptr<const QuicConfig> config) {
        Opened opened;
        auto incoming = co_await host_.endpoint->next_incoming();
        auto accepted = co_await incoming->accept(config);
        opened.connection = accepted.value();
        const auto established = co_await opened.connection->established();
        if (!established) co_return std::unexpected(established.error());
        EXPECT_EQ(opened.connection->peer_device_key(), client_identity_.device_id());
        auto control = co_await accept_control_stream(*opened.connection);
        EXPECT_TRUE(control) << "the opening byte was read";
        opened.keys = path_keys(*opened.connection, true);
        start(opened, std::move(*control), true, client_identity_.device_id());
        co_return opened;
    }

    // Both ends with the link's own configurations.
    std::pair<Opened, Opened> open_both() {
        auto client_config = client_quic_config(client_identity_, host_identity_.device_id()).value();
        auto host_config = host_quic_config(host_identity_, client_identity_.device_id()).value();
        return open_both(client_config, host_config);
    }

    std::pair<Opened, Opened> open_both(std::shared_ptr<const QuicConfig> client_config,
                                        std::shared_ptr<const QuicConfig> host_config) {
        // The host is spawned first and waits for an attempt while the client dials. join() has to
        // come before host_opened_ is read, because host_side writes it from its own task.
        auto host = runtime_.spawn(host_side(host_config), "host end");
        auto client = runtime_.block_on(with_timeout(kSessionPatience, open_client(client_config))).value();
        runtime_.block_on(host.join());
        EXPECT_TRUE(client);
        EXPECT_TRUE(host_opened_);
        return {std::move(*client), std::move(*host_opened_)};
    }

    asio::awaitable<void> host_side(std::shared_ptr<const QuicConfig> config) {
        auto opened = co_await with_timeout(kSessionPatience, open_host(config));
        // There are two layers: opened is empty on a time-out, and *opened holds an error after a
        // failed handshake. Either way host_opened_ stays empty, which the tests read as nobody
        // let in.
        if (opened && *opened) host_opened_ = std::move(**opened);
    }

    // Events until Ended (included), or until the patience runs out.
    std::vector<LinkEvent> events_until_end(Opened& end) {
        return runtime_.block_on(collect_until_end(*end.events));
    }

    static asio::awaitable<std::vector<LinkEvent>> collect_until_end(Receiver<LinkEvent>& events) {
        std::vector<LinkEvent> out;
        for (;;) {
            auto event = co_await events.recv_for(kSessionPatience);
            // No event in time and a closed channel both end the collection; the missing Ended
            // then shows as "not ended" or "no events" in ended_word.
            if (!event || !*event) co_return out;
            const bool ended = std::holds_alternative<LinkEvent::Ended>((*event)->value);
            out.push_back(std::move(**event));
            if (ended) co_return out;
        }
    }

    // The next event that is not a Path event.
    LinkEvent next_event(Opened& end) { return runtime_.block_on(next_non_path(*end.events)); }

    static asio::awaitable<LinkEvent> next_non_path(Receiver<LinkEvent>& events) {
        for (;;) {
            auto event = co_await events.recv_for(kSessionPatience);
            // A made-up Ended stands for silence, so that a caller expecting another kind of event
            // fails instead of hanging.
            if (!event || !*event) co_return LinkEvent{LinkEvent::Ended{"nothing came"}};
            if (!std::holds_alternative<LinkEvent::Path>((*event)->value)) co_return std::move(**event);
        }
    }

    Status send_control(LinkSession& session, Bytes message) {
        return runtime_.block_on(with_timeout(kSessionPatience, session.send_control(std::move(message)))).value();
    }

    static std::string ended_word(const std::vector<LinkEvent>& events) {
        if (events.empty()) return "no events";
        const auto* ended = std::get_if<LinkEvent::Ended>(&events.back().value);
        return ended ? ended->reason : "not ended";
    }

    // The runtime comes first and so is destroyed last, after the ends, the pump and the host's
    // session that run on its executor; the identities come before the certificates built from
    // them.
    Runtime runtime_{{.name = "session-test", .workers = 2}};
    Identity client_identity_ = test::identity_of(test::kSeedA);
    Identity host_identity_ = test::identity_of(test::kSeedB);
    DeviceCertificate client_certificate_ = build_certificate(client_identity_);
    DeviceCertificate host_certificate_ = build_certificate(host_identity_);
    SessionEnd host_;
    SessionEnd client_;
    std::optional<RelayPump> pump_;
    std::optional<Opened> host_opened_;
    VideoStreamHook video_hook_;
};

INSTANTIATE_TEST_SUITE_P(Paths, LinkSessionTest, ::testing::Values(Path::Relay, Path::Direct),
                         [](const auto& info) { return info.param == Path::Relay ? "Relay" : "Direct"; });

TEST_P(LinkSessionTest, BothEndsDeriveTheSamePathKeys) {
    auto [client, host] = open_both();
    ASSERT_TRUE(client.keys && host.keys);
    EXPECT_EQ(client.connection->path_key_material(), host.connection->path_key_material());
    // Role 0 is the client and 1 the host. What one end sends with, the other receives with, while
    // cands_key is the same for both.
    EXPECT_EQ(client.keys->own_role, 0);
    EXPECT_EQ(host.keys->own_role, 1);
    EXPECT_EQ(client.keys->sending_key, host.keys->receiving_key);
    EXPECT_EQ(client.keys->receiving_id, host.keys->sending_id);
    EXPECT_EQ(client.keys->cands_key, host.keys->cands_key);
    EXPECT_EQ(client.session->peer_info(),
              (std::pair<std::string, std::string>{hex_encode(host_identity_.device_id().bytes()), "host device"}));
}

TEST_P(LinkSessionTest, ControlMessagesAndDatagramsCrossBothWays) {
    auto [client, host] = open_both();
    ASSERT_TRUE(send_control(*client.session, text("hello host")));
    ASSERT_TRUE(send_control(*host.session, text("hello client")));
    ASSERT_TRUE(send_control(*host.session, Bytes{}));
    const LinkEvent at_host = next_event(host);
    ASSERT_TRUE(std::holds_alternative<LinkEvent::Control>(at_host.value));
    EXPECT_EQ(std::get<LinkEvent::Control>(at_host.value).bytes, text("hello host"));
    const LinkEvent at_client = next_event(client);
    EXPECT_EQ(std::get<LinkEvent::Control>(at_client.value).bytes, text("hello client"));
    EXPECT_EQ(std::get<LinkEvent::Control>(next_event(client).value).bytes, Bytes{});

    // The 1101-byte datagram is dropped before it is queued; the 1100-byte one goes.
    ::corvane::test::LogCapture capture;
    // The first datagram event at the host must be the second one sent here, which shows that the
    // larger one did not go out.
    client.session->send_datagram(Bytes(1101, 1));
    client.session->send_datagram(Bytes(1100, 2));
    const LinkEvent datagram = next_event(host);
    ASSERT_TRUE(std::holds_alternative<LinkEvent::Datagram>(datagram.value));
    EXPECT_EQ(std::get<LinkEvent::Datagram>(datagram.value).bytes, Bytes(1100, 2));
    bool logged = false;
    for (const auto& line : capture.events()) logged = logged || line.message == "dropped a 1101 byte datagram (too large)";
    EXPECT_TRUE(logged);
}

// A larger one leaves the receiver no way to hear its peer again (the stream is stopped), so the
// session ends at both ends: no half of a session goes on without its control stream.
TEST_P(LinkSessionTest, AControlMessageOfOneMebibyteArrivesAndALargerOneEndsTheSession) {
    auto [client, host] = open_both();
    // 1,048,576 bytes is the limit and still arrives whole; one byte more is past it.
    const Bytes largest = message_of(1'048'576, 1);
    ASSERT_TRUE(send_control(*host.session, largest));
    EXPECT_EQ(std::get<LinkEvent::Control>(next_event(client).value).bytes, largest);

    ::corvane::test::LogCapture capture;
    // The send of the larger message succeeds, and the refusal comes from the client's reader. The
    // result of the send after it is ignored, as it depends on whether the session has already
    // ended by then.
    ASSERT_TRUE(send_control(*host.session, message_of(1'048'577, 2)));
    (void)send_control(*host.session, text("bye after it"));
    const auto at_client = events_until_end(client);
    EXPECT_EQ(ended_word(at_client), "message_too_large");
    for (const auto& event : at_client) {
        EXPECT_FALSE(std::holds_alternative<LinkEvent::Control>(event.value)) << "nothing after the refused message";
    }
    // The exact word stays with the end that refused the message; the host's end reads just as
    // "error".
    EXPECT_EQ(ended_word(events_until_end(host)), "error");
    EXPECT_FALSE(send_control(*host.session, text("after")));
    bool warned = false;
    for (const auto& line : capture.events()) {
        warned = warned || (line.level == log::Level::Warn && line.target == "vererav::session" &&
                            line.message == "the peer sent a 1048577 byte control message: stopping the stream");
    }
    EXPECT_TRUE(warned);
}

TEST_P(LinkSessionTest, APathEventComesFirstAndOnEveryChange) {
    auto [client, host] = open_both();
    // The session starts out as Relay on either path, even when its packets go directly: the kind
    // comes from the path cell, not from the route in use. It is read with recv() because
    // next_event() would skip it.
    const LinkEvent first = runtime_.block_on(client.events->recv()).value();
    EXPECT_EQ(std::get<LinkEvent::Path>(first.value).kind, PathKind::Relay);
    client.path_cell->send(PathKind::DirectLocal);
    const LinkEvent changed = runtime_.block_on(client.events->recv()).value();
    EXPECT_EQ(std::get<LinkEvent::Path>(changed.value).kind, PathKind::DirectLocal);
    EXPECT_EQ(client.session->link_stats().path_kind, PathKind::DirectLocal);
}

TEST_P(LinkSessionTest, TheEventReceiverIsTakenOnce) {
    auto [client, host] = open_both();
    EXPECT_FALSE(client.session->take_event_receiver());
}

TEST_P(LinkSessionTest, CloseCodesReadAsTheirWordsAtBothEnds) {
    struct Case {
        std::uint64_t code;
        const char* word;
    };
    // Code 7 has no word of its own here and reads as the general "error", like code 1.
    const Case cases[] = {{0, "closed_by_peer"}, {1, "error"},    {2, "not_paired"},
                          {3, "replaced"},       {4, "host_shutdown"}, {7, "error"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The fixture has joined the first pair already; each later case needs a new one, because
        // the case before it closed its connection.
        if (&c != &cases[0]) {
            close_ends();
            join_ends();
        }
        auto [client, host] = open_both();
        ASSERT_TRUE(send_control(*client.session, text("last words")));
        EXPECT_EQ(std::get<LinkEvent::Control>(next_event(host).value).bytes, text("last words"));
        // close_session() is the session's own way to close and reads as code 0 at the peer; the
        // other codes are sent on the connection directly. The end that closes reads "closed"
        // whatever the code.
        if (c.code == 0) {
            host.session->close_session();
        } else {
            host.connection->close(c.code, "because");
        }
        EXPECT_EQ(ended_word(events_until_end(client)), c.word);
        EXPECT_EQ(ended_word(events_until_end(host)), "closed");
        EXPECT_EQ(*client.ends, 1);
        EXPECT_EQ(*host.ends, 1);
        EXPECT_EQ(client.session->session_end_reason().message(), c.word);
    }
}

TEST_P(LinkSessionTest, TheEndReasonCellWinsOverTheClose) {
    auto [client, host] = open_both();
    // Set before the close, so the cell holds its reason when the session looks for one; the host
    // has a cell of its own and goes by close code 1.
    client.end_reason.set("timed_out");
    client.connection->close(1, "the host ended the session");
    EXPECT_EQ(ended_word(events_until_end(client)), "timed_out");
    EXPECT_EQ(ended_word(events_until_end(host)), "error");
}

TEST_P(LinkSessionTest, ControlMessagesSentBeforeTheCloseArriveBeforeEnded) {
    auto [client, host] = open_both();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_control(*host.session, message_of(5000, i)));
    // A QUIC close may throw away stream data not yet sent, so the messages are flushed first; the
    // test is then about the client delivering what it has received.
    runtime_.block_on(host.connection->flushed());
    host.connection->close(4, "host shut down");
    const auto events = events_until_end(client);
    std::vector<Bytes> messages;
    for (const auto& event : events) {
        if (const auto* control = std::get_if<LinkEvent::Control>(&event.value)) messages.push_back(control->bytes);
    }
    ASSERT_EQ(messages.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(messages[i], message_of(5000, i));
    EXPECT_EQ(ended_word(events), "host_shutdown");
}

// More messages than the event queue holds wait in the session's reader while its holder looks
// away for longer than the end of a session once waited for its readers: they still all come
// before Ended.
TEST_P(LinkSessionTest, ControlMessagesSentBeforeTheCloseArriveBeforeEndedUnderASlowReader) {
    constexpr std::size_t kMessages = kEventQueueCapacity + 200;
    auto [client, host] = open_both();
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(send_control(*host.session, message_of(40, static_cast<std::uint32_t>(i))));
    }
    runtime_.block_on(host.connection->flushed());
    host.connection->close(4, "host shut down");
    // The connection is over before the first event is read, and the pause leaves the queue unread
    // for 2.5 seconds more. The messages that found no room in it, some 200, must still be handed
    // over ahead of Ended.
    runtime_.block_on(client.connection->closed());
    std::this_thread::sleep_for(2500ms);
    const auto events = events_until_end(client);
    std::vector<Bytes> messages;
    for (const auto& event : events) {
        if (const auto* control = std::get_if<LinkEvent::Control>(&event.value)) messages.push_back(control->bytes);
    }
    ASSERT_EQ(messages.size(), kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) EXPECT_EQ(messages[i], message_of(40, static_cast<std::uint32_t>(i)));
    EXPECT_EQ(ended_word(events), "host_shutdown");
}

TEST_P(LinkSessionTest, StatisticsCountTheTraffic) {
    auto [client, host] = open_both();
    ASSERT_TRUE(send_control(*client.session, message_of(20'000, 3)));
    // The message's arrival at the host means all of its bytes have been sent, so the count below
    // is not read too early. It exceeds 20,000 because packets carry headers and the handshake
    // counts as well.
    next_event(host);
    const LinkStats stats = client.session->link_stats();
    EXPECT_GT(stats.sent_bytes, 20'000u);
    EXPECT_GT(stats.received_bytes, 0u);
    // How long the round trip took depends on the machine's load; only that it was measured and
    // fits is the session's to get right (the conversion has its own test below).
    EXPECT_LT(stats.round_trip_ms, 4'294'967'295u);
    EXPECT_EQ(stats.path_kind, PathKind::Relay);
}

TEST_P(LinkSessionTest, WrongKeysCompleteNoHandshake) {
    struct Case {
        const char* what;
        std::optional<DeviceId> host_expected;  // by the client
        std::optional<DeviceId> admitted;       // by the host
        ConnectError client_error;
    };
    const DeviceId stranger = test::id_of(test::kKeyC);
    const Case cases[] = {
        {"a wrong host key", stranger, client_identity_.device_id(),
         ConnectError::rejected("the host's identity did not match")},
        {"a client that is not the admitted device", host_identity_.device_id(), stranger,
         ConnectError::rejected("the host refused this device's certificate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client_config = QuicConfig::make(params(QuicRole::Client, c.host_expected)).value();
        auto host_config = QuicConfig::make(params(QuicRole::Server, c.admitted)).value();
        auto host = runtime_.spawn(host_side(host_config), "host end");
        // With TLS 1.3 a client can finish its own part before the host has judged its
        // certificate, so in the second case established() has to wait for the host's verdict. The
        // expected error differs by who refused: the client itself, or the host.
        const auto client = runtime_.block_on(with_timeout(kSessionPatience, open_client(client_config))).value();
        runtime_.block_on(host.join());
        ASSERT_FALSE(client);
        EXPECT_EQ(connect_error_from_quic(client.error()), c.client_error);
        EXPECT_FALSE(host_opened_);
        close_ends();
        join_ends();
    }
}

// A client of our own QUIC code made to offer what an outside client might: the host lets none
// of them in.
TEST_P(LinkSessionTest, AnOfferOfTls12OnlyOrOfAnotherProtocolOrOfNoneFails) {
    // QUIC reports a failed TLS handshake as 0x100 plus the TLS alert number; alert 120 is
    // no_application_protocol, so the code is 0x178.
    constexpr std::uint64_t kNoApplicationProtocol = 0x100 + 120;
    struct Case {
        const char* what;
        std::string priority;
        std::vector<std::string> alpn;
        std::optional<std::uint64_t> code;
    };
    // The first case keeps the right protocol and the other two the right TLS version, so each has
    // one thing wrong. With TLS 1.2 the exact alert is left open, and only the range from 0x100 to
    // 0x1ff is checked.
    const Case cases[] = {
        {"TLS 1.2 only", "NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_TLS13_COMPAT_MODE", {"corvane/1"}, std::nullopt},
        {"another protocol", std::string(kLinkTlsPriority), {"corvane/2"}, kNoApplicationProtocol},
        {"no protocol at all", std::string(kLinkTlsPriority), {}, kNoApplicationProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuicConfigParams client_params = params(QuicRole::Client, host_identity_.device_id());
        client_params.tls_priority = c.priority;
        client_params.alpn = c.alpn;
        auto client_config = QuicConfig::make(std::move(client_params)).value();
        auto host_config = host_quic_config(host_identity_, client_identity_.device_id()).value();
        auto host = runtime_.spawn(host_side(host_config), "host end");
        const auto client = runtime_.block_on(with_timeout(kSessionPatience, open_client(client_config))).value();
        runtime_.block_on(host.join());
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, CloseCause::Kind::PeerTransport);
        EXPECT_GE(client.error().code, 0x100u);
        EXPECT_LT(client.error().code, 0x200u);
        if (c.code) {
            EXPECT_EQ(client.error().code, *c.code);
        }
        EXPECT_FALSE(host_opened_);
        close_ends();
        join_ends();
    }
}

TEST_P(LinkSessionTest, ASilentPeerEndsTheSessionAsTimedOut) {
    QuicConfigParams client_params = params(QuicRole::Client, host_identity_.device_id());
    // Both ends get the short times: QUIC goes by the smaller of the two announced idle time-outs,
    // and the keep-alives of each end have to fit within it.
    client_params.transport = short_idle(0, 64);
    QuicConfigParams host_params = params(QuicRole::Server, client_identity_.device_id());
    host_params.transport = short_idle(1, 0);
    auto [client, host] =
        open_both(QuicConfig::make(std::move(client_params)).value(), QuicConfig::make(std::move(host_params)).value());
    // The host falls silent: nothing of it reaches the client any more.
    if (GetParam() == Path::Relay) {
        // Only the host's packets are dropped. The client's still arrive, but without answers its
        // idle time-out runs down.
        pump_->set_filter([](const PumpPacket& packet) {
            return packet.direction == PumpDirection::ToClient ? PumpVerdict::drop() : PumpVerdict::pass();
        });
    } else {
        // Both ends now send to port 9 of the loopback address instead of to each other, so here
        // the silence goes both ways.
        client_.mux->set_direct_address(client_.peer, SocketAddress::v4({127, 0, 0, 1}, 9));
        host_.mux->set_direct_address(host_.peer, SocketAddress::v4({127, 0, 0, 1}, 9));
    }
    EXPECT_EQ(ended_word(events_until_end(client)), "timed_out");
}

// Control messages cross whole and in order while the relay loses and reorders packets.
class LinkSessionLossyTest : public LinkSessionTest {};

INSTANTIATE_TEST_SUITE_P(Relay, LinkSessionLossyTest, ::testing::Values(Path::Relay));

TEST_P(LinkSessionLossyTest, ControlMessagesArriveOnceInOrderUnderDropAndReorder) {
    auto [client, host] = open_both();
    auto random = std::make_shared<std::mt19937>(5);
    auto counter = std::make_shared<std::atomic<int>>(0);
    pump_->set_filter([random, counter](const PumpPacket&) {
        const int n = ++*counter;
        // Of 100 rolls on average 5 drop the packet and 5 delay it by 1 to 7 ms: for n = 20 that
        // is 1 + 20 % 7 = 7 ms. Packets sent later can overtake the delayed ones, which makes the
        // reordering.
        const unsigned roll = (*random)() % 100;
        if (roll < 5) return PumpVerdict::drop();
        if (roll < 10) return PumpVerdict::delay_by(std::chrono::milliseconds(1 + n % 7));
        return PumpVerdict::pass();
    });
    constexpr int kMessages = 400;
    for (int i = 0; i < kMessages; ++i) {
        // Sizes vary but can be worked out again from i: for i = 31 the client sends 1 + 4061 %
        // 4000 = 62 bytes. The seeds from 10,000 up keep the host's messages apart from the
        // client's.
        ASSERT_TRUE(send_control(*client.session, message_of(1 + (i * 131) % 4000, i)));
        ASSERT_TRUE(send_control(*host.session, message_of(1 + (i * 71) % 2500, 10'000 + i)));
    }
    for (int i = 0; i < kMessages; ++i) {
        const LinkEvent at_host = next_event(host);
        ASSERT_TRUE(std::holds_alternative<LinkEvent::Control>(at_host.value)) << i;
        ASSERT_EQ(std::get<LinkEvent::Control>(at_host.value).bytes, message_of(1 + (i * 131) % 4000, i)) << i;
        const LinkEvent at_client = next_event(client);
        ASSERT_TRUE(std::holds_alternative<LinkEvent::Control>(at_client.value)) << i;
        ASSERT_EQ(std::get<LinkEvent::Control>(at_client.value).bytes, message_of(1 + (i * 71) % 2500, 10'000 + i))
            << i;
    }
    EXPECT_GT(*counter, 2 * kMessages);
}

}  // namespace
}  // namespace corvane::link

namespace corvane::link {
namespace {

// The shift binds tighter than the or, so each byte moves the earlier ones up by eight bits: six
// zero bytes followed by 1 and 2 give 1 * 256 + 2 = 258.
std::uint64_t from_big_endian(const ByteArray<8>& bytes) {
    std::uint64_t value = 0;
    for (const auto byte : bytes) value = value << 8 | byte;
    return value;
}

// Checks which video frames a host's session queues and how it counts them, with a hook in the
// place of the real sending. When send_video_frame returns true the frame was not queued; when it
// returns false the hook gets it.
class LinkSessionVideoQueueTest : public LinkSessionTest {
protected:
    using Frame = std::tuple<std::uint64_t, std::uint64_t, bool, std::size_t>;

    // The writer takes every frame and keeps it in flight, so only the test releases frames.
    // What it took is shared with the hook: the writer may still call it while the fixture is
    // being torn down, after this class's own members are gone.
    LinkSessionVideoQueueTest() {
        // Set before open_both, which copies the hook into the sessions it starts.
        video_hook_ = [taken = taken_](const QueuedFrame& frame) {
            std::lock_guard lock(taken->mutex);
            taken->frames.emplace_back(from_big_endian(frame.seq), from_big_endian(frame.prev), frame.keyframe,
                                       frame.data.size());
            taken->changed.notify_all();
            // Hold leaves the frame counted in the queue until release() is called for it.
            return VideoStreamFate{VideoStreamFate::Kind::Hold};
        };
    }

    // What the host queued for the video writer so far, as (seq, prev, keyframe, size), once the
    // writer has taken `count` frames in all (or 10 s have passed).
    std::vector<Frame> queued(std::size_t count) {
        std::unique_lock lock(taken_->mutex);
        // Running out of time is no failure here: the frames taken so far are returned, and the
        // caller's comparison fails on them.
        taken_->changed.wait_for(lock, 10s, [&] { return taken_->frames.size() >= count; });
        return taken_->frames;
    }

    struct Taken {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Frame> frames;
    };
    std::shared_ptr<Taken> taken_ = std::make_shared<Taken>();

    static void release(LinkSession& session, std::uint64_t length) {
        video_frame_done(*session.video()->accounting, length);
    }
};

INSTANTIATE_TEST_SUITE_P(Relay, LinkSessionVideoQueueTest, ::testing::Values(Path::Relay));

constexpr std::uint64_t kNone = VideoQueueState::kNone;

TEST_P(LinkSessionVideoQueueTest, AClientSessionSendsNoVideo) {
    auto [client, host] = open_both();
    EXPECT_TRUE(client.session->send_video_frame(Bytes(100), true));
    EXPECT_FALSE(client.session->video());
}

TEST_P(LinkSessionVideoQueueTest, TheFirstFrameGoesOnlyAsAKeyframe) {
    auto [client, host] = open_both();
    LinkSession& session = *host.session;
    EXPECT_TRUE(session.send_video_frame(Bytes(10), false));
    EXPECT_FALSE(session.send_video_frame(Bytes(20), true));
    EXPECT_FALSE(session.send_video_frame(Bytes(30), false));
    // The refused frame used up number 0, so the keyframe is 1 and has no predecessor, and the
    // next frame is 2 and names 1.
    EXPECT_EQ(queued(2), (std::vector<Frame>{{1, kNone, true, 20}, {2, 1, false, 30}}));
}

TEST_P(LinkSessionVideoQueueTest, AFullQueueSkipsToTheNextKeyframe) {
    auto [client, host] = open_both();
    LinkSession& session = *host.session;
    // Thirty frames, numbered 0 to 29, fill the queue, since the hook releases none of them.
    ASSERT_FALSE(session.send_video_frame(Bytes(1000), true));
    for (int i = 1; i < 30; ++i) ASSERT_FALSE(session.send_video_frame(Bytes(1000), false));
    EXPECT_TRUE(session.send_video_frame(Bytes(1000), false));  // the 31st
    // Room alone does not end the skipping: with 28 frames left in flight a frame that is no
    // keyframe is still refused, because it would build on one that was skipped.
    release(session, 1000);
    release(session, 1000);
    EXPECT_TRUE(session.send_video_frame(Bytes(1000), false));  // still skipping
    EXPECT_FALSE(session.send_video_frame(Bytes(1000), true));
    const auto frames = queued(31);
    ASSERT_EQ(frames.size(), 31u);
    // Refused frames take numbers too: 30 and 31 were skipped, so the keyframe is 32, and the last
    // frame queued before it is 29.
    EXPECT_EQ(frames.back(), std::make_tuple(std::uint64_t{32}, std::uint64_t{29}, true, std::size_t{1000}));
}

TEST_P(LinkSessionVideoQueueTest, AKeyframeOverTheByteLimitGoesAloneOnly) {
    auto [client, host] = open_both();
    LinkSession& session = *host.session;
    // One byte over 4 MiB. Such a keyframe is let through when nothing else is in flight, refused
    // while the first is still held, and let through again after the release.
    const Bytes huge(4'194'305);
    EXPECT_FALSE(session.send_video_frame(huge, true));
    EXPECT_TRUE(session.send_video_frame(huge, true));
    release(session, huge.size());
    EXPECT_FALSE(session.send_video_frame(huge, true));
}

TEST_P(LinkSessionVideoQueueTest, ReleasingNeverGoesBelowZero) {
    auto [client, host] = open_both();
    LinkSession& session = *host.session;
    ASSERT_FALSE(session.send_video_frame(Bytes(100), true));
    // The account holds one frame of 100 bytes, and 5,000 are released twice. Plain unsigned
    // subtraction would wrap to a huge number and make the queue look full, so both counts have to
    // stop at zero.
    release(session, 5000);
    release(session, 5000);
    const VideoQueueState state = session.video()->accounting->state;
    EXPECT_EQ(state.frames, 0u);
    EXPECT_EQ(state.bytes, 0u);
}

TEST_P(LinkSessionVideoQueueTest, AClosedConnectionTakesNoFrames) {
    auto [client, host] = open_both();
    host.session->close_session();
    // The frame is offered only once the connection has really closed, so the refusal does not
    // depend on timing. It is a keyframe into an empty queue, which leaves the close as the one
    // cause.
    runtime_.block_on(host.connection->closed());
    EXPECT_TRUE(host.session->send_video_frame(Bytes(100), true));
}

TEST(LinkSessionRoundTrip, WholeMillisecondsRoundedDown) {
    // 1,234.5 ms gives 1234, and just under 1 ms gives 0. Two hundred years are about 6.3 * 10^12
    // ms, far over 32 bits, so the result stops at 4,294,967,295; the span itself still fits in
    // 64-bit nanoseconds.
    EXPECT_EQ(round_trip_ms(std::chrono::nanoseconds(1'234'500'000)), 1234u);
    EXPECT_EQ(round_trip_ms(std::chrono::nanoseconds(999'999)), 0u);
    EXPECT_EQ(round_trip_ms(std::chrono::hours(24 * 365 * 200)), 4'294'967'295u);
}

// The host's endpoint with its standing configuration, and an attempt the host refuses.
TEST_P(LinkSessionTest, TheStandingConfigurationAndARefusalCompleteNoHandshake) {
    struct Case {
        const char* what;
        bool refuse;
        CloseCause::Kind kind;
        std::uint64_t code;
    };
    // 0x100 + 42 is the TLS alert bad_certificate carried as a QUIC error, and 0x2 is QUIC's
    // CONNECTION_REFUSED. Both come as PeerTransport, because it is the host that ends the
    // attempt.
    const Case cases[] = {{"the standing configuration", false, CloseCause::Kind::PeerTransport, 0x100 + 42},
                          {"a refusal", true, CloseCause::Kind::PeerTransport, 0x2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client_config = client_quic_config(client_identity_, host_identity_.device_id()).value();
        // connect() returns before the handshake is done, so the steps can run one after another.
        // established() is awaited only after the host has accepted or refused, since its result
        // depends on that.
        auto client = runtime_.block_on(client_.endpoint->connect(client_config, placeholder_address(1), "corvane"));
        auto incoming = runtime_.block_on(host_.endpoint->next_incoming());
        ASSERT_TRUE(incoming);
        std::shared_ptr<LinkConnection> host;
        if (c.refuse) {
            incoming->refuse();
        } else {
            // accept() without an argument goes by the standing configuration. It succeeds, and
            // the failure comes later, in the handshake.
            host = runtime_.block_on(incoming->accept()).value();
        }
        const auto established = runtime_.block_on(with_timeout(kSessionPatience, (*client)->established())).value();
        ASSERT_FALSE(established);
        EXPECT_EQ(established.error().kind, c.kind);
        EXPECT_EQ(established.error().code, c.code);
        close_ends();
        join_ends();
    }
}

}  // namespace
}  // namespace corvane::link

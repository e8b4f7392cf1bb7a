/*
 * Runs a client and a host connection against each other in QuicLoop and checks what each end
 * reports. The helpers build one configuration per end, from fixed identities, which a test may
 * alter before make turns it into a QuicConfig. A test then drives the loop with run_until or
 * run_for and reads events, stream contents and close causes per side. Time comes from the loop's
 * own clock, so waits of many seconds can be stated exactly. Most tests wait for both handshakes
 * first, because the host's connection is reached through a pointer that they then use unchecked.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "corvane/link/connect_error.hpp"
#include "identity/certificate.hpp"
#include "link/testing/quic_loop.hpp"
#include "link/testing/test_keys.hpp"
#include "transport/quic_connection.hpp"

namespace corvane::link {
namespace {

using testing::QuicLoop;
using Side = QuicLoop::Side;
using namespace std::chrono_literals;

const Identity& client_identity() {
    static const Identity identity = test::identity_of(test::kSeedA);
    return identity;
}

const Identity& host_identity() {
    static const Identity identity = test::identity_of(test::kSeedB);
    return identity;
}

const DeviceId kStranger = test::id_of(test::kKeyC);

// The certificates the two devices present, made once for all tests.
const DeviceCertificate& certificate_of(const Identity& identity) {
    // Function-local statics build each certificate on first use and keep it until the program
    // ends, which also keeps the private key view taken in params_of valid.
    static const DeviceCertificate client = build_certificate(client_identity());
    static const DeviceCertificate host = build_certificate(host_identity());
    // Chosen by address and not by value: a copy of the client's identity would get the host's
    // certificate, so callers pass the object that client_identity returns.
    return &identity == &client_identity() ? client : host;
}

// The link's configurations as the two ends make them, with room for a test to change a part.
QuicConfigParams params_of(QuicRole role, const Identity& own, std::optional<DeviceId> peer) {
    QuicConfigParams params;
    params.role = role;
    params.certificate = certificate_of(own).certificate;
    params.private_key = certificate_of(own).private_key.view();
    params.verifier = std::make_shared<const DeviceVerifier>(peer);
    // The two numbers are the bidirectional and unidirectional streams this end lets its peer
    // open. The client grants 0 and 64, the host 1 and 0, so the client can open one control
    // stream and the host 64 one-way streams.
    params.transport = role == QuicRole::Client ? transport_config(0, 64) : transport_config(1, 0);
    params.refuse_migration = role == QuicRole::Server;
    return params;
}

QuicConfigParams client_params(std::optional<DeviceId> host = host_identity().device_id()) {
    return params_of(QuicRole::Client, client_identity(), host);
}

QuicConfigParams host_params(std::optional<DeviceId> device = client_identity().device_id()) {
    return params_of(QuicRole::Server, host_identity(), device);
}

std::shared_ptr<const QuicConfig> make(QuicConfigParams params) {
    auto config = QuicConfig::make(std::move(params));
    EXPECT_TRUE(config) << config.error().chain_text();
    return *config;
}

// Test bytes that reveal misplaced data. The term i * 7 alone repeats every 256 bytes; i / 251
// breaks that, so with seed 0 byte 0 is 0 while byte 256 is 1.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

bool both_done(QuicLoop& loop) { return loop.handshake_done(Side::Client) && loop.handshake_done(Side::Server); }

// Checks that the host's connection exists before asking for its close cause, since it may not
// have been created yet when the loop first evaluates this.
bool both_closed(QuicLoop& loop) {
    return loop.close_cause(Side::Client) && loop.server() && loop.close_cause(Side::Server);
}

// QUIC carries a TLS alert as 0x100 plus the alert number: bad_certificate is 42, or 0x2a, which
// gives 0x12a.
constexpr std::uint64_t kBadCertificate = 0x100 + 42;
constexpr std::uint64_t kCertificateRequired = 0x100 + 116;
constexpr std::uint64_t kNoApplicationProtocol = 0x100 + 120;

TEST(QuicConnection, HandshakeBetweenTheExpectedKeysNeedsNoTimer) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    // Zero latency and no loss: nothing should wait for a timer (pacing, acknowledgement delay).
    EXPECT_EQ(loop.elapsed(), 0ns);
    EXPECT_EQ(loop.client().peer_device_key(), host_identity().device_id());
    EXPECT_EQ(loop.server()->peer_device_key(), client_identity().device_id());
}

TEST(QuicConnection, HandshakeRecoversFromLoss) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        // Names the seed in a failure message, so the failing run can be repeated alone.
        SCOPED_TRACE(seed);
        QuicLoop loop(make(client_params()), make(host_params()),
                      {.latency = 20ms, .loss = 0.25, .reorder = 0.1, .seed = seed});
        ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }, 30s));
    }
}

// Keys must agree within one connection and differ between labels and between connections. The
// paths depend on this agreement, as each end derives its keys without sending them.
TEST(QuicConnection, BothEndsExportTheSameKeys) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    const auto client_keys = loop.client().export_keying_material("EXPORTER-corvane paths v1", 96);
    const auto host_keys = loop.server()->export_keying_material("EXPORTER-corvane paths v1", 96);
    ASSERT_TRUE(client_keys && host_keys);
    EXPECT_EQ(client_keys->size(), 96u);
    EXPECT_EQ(*client_keys, *host_keys);
    EXPECT_NE(*client_keys, *loop.client().export_keying_material("EXPORTER-corvane other", 96));

    // The same identities and configurations again: a new handshake has fresh secrets, so the same
    // label has to export different bytes.
    QuicLoop other(make(client_params()), make(host_params()));
    ASSERT_TRUE(other.run_until([&] { return both_done(other); }));
    EXPECT_NE(*client_keys, *other.client().export_keying_material("EXPORTER-corvane paths v1", 96));
}

// The loop is never run, so the handshake secrets that the exporter needs do not exist yet.
TEST(QuicConnection, ExportBeforeTheHandshakeFails) {
    QuicLoop loop(make(client_params()), make(host_params()));
    EXPECT_FALSE(loop.client().export_keying_material("EXPORTER-corvane paths v1", 96));
}

// Each case names the side whose verifier refuses. That side must report a local cause with its
// reason text, and the other side a peer cause with the same code and an empty reason.
TEST(QuicConnection, RefusedCertificatesFailTheHandshake) {
    struct Case {
        const char* what;
        QuicConfigParams client;
        QuicConfigParams host;
        Side refusing;
        std::uint64_t code;
        const char* reason;
    };
    const Case cases[] = {
        {"the client expects another host key", client_params(kStranger), host_params(), Side::Client,
         kBadCertificate, "unexpected device id"},
        {"the host admitted another device", client_params(), host_params(kStranger), Side::Server,
         kBadCertificate, "unexpected device id"},
        {"the host's standing configuration admits nobody", client_params(), host_params(std::nullopt), Side::Server,
         kBadCertificate, "unexpected device id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuicLoop loop(make(c.client), make(c.host));
        ASSERT_TRUE(loop.run_until([&] { return both_closed(loop); }));
        const Side other = c.refusing == Side::Client ? Side::Server : Side::Client;
        EXPECT_EQ(*loop.close_cause(c.refusing), (CloseCause{CloseCause::Kind::LocalTransport, c.code, c.reason}));
        // Only the alert's number reaches the peer.
        EXPECT_EQ(*loop.close_cause(other), (CloseCause{CloseCause::Kind::PeerTransport, c.code, ""}));
        // In TLS 1.3 the client's certificate travels in its last flight, so a host refuses it
        // after the client has finished its own part. The client must still not count the
        // handshake as done.
        EXPECT_FALSE(loop.handshake_done(Side::Client));
        EXPECT_FALSE(loop.handshake_done(Side::Server));
    }
}

// Uses the production configuration functions in place of the helpers above, then maps the
// client's close cause to a ConnectError. The side that refused decides the text: a local refusal
// blames the host's identity, an alert from the peer blames this device's certificate.
TEST(QuicConnection, TheClientReadsFailedAttemptsAsTheUserSeesThem) {
    struct Case {
        const char* what;
        DeviceId host_expected_by_client;
        std::optional<DeviceId> admitted_by_host;
        ConnectError error;
    };
    const Case cases[] = {
        {"a wrong host key", kStranger, client_identity().device_id(),
         ConnectError::rejected("the host's identity did not match")},
        {"a device the host did not admit", host_identity().device_id(), kStranger,
         ConnectError::rejected("the host refused this device's certificate")},
        {"the host's standing configuration", host_identity().device_id(), std::nullopt,
         ConnectError::rejected("the host refused this device's certificate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = client_quic_config(client_identity(), c.host_expected_by_client);
        auto host = host_quic_config(host_identity(), c.admitted_by_host);
        ASSERT_TRUE(client && host);
        QuicLoop loop(*client, *host);
        // Waits for the client's cause only, as that is the one being mapped.
        ASSERT_TRUE(loop.run_until([&] { return loop.close_cause(Side::Client) != nullptr; }));
        EXPECT_EQ(connect_error_from_quic(*loop.close_cause(Side::Client)), c.error);
    }
}

TEST(QuicConnection, ASilentHostTimesTheAttemptOut) {
    auto client = client_quic_config(client_identity(), host_identity().device_id());
    ASSERT_TRUE(client);
    QuicLoop loop(*client, *host_quic_config(host_identity(), client_identity().device_id()));
    // Silencing a side drops what it sends. The host never hears from the client and so never
    // answers, which to the client looks the same as a silent host.
    loop.silenced[static_cast<int>(Side::Client)] = true;
    ASSERT_TRUE(loop.run_until([&] { return loop.close_cause(Side::Client) != nullptr; }));
    EXPECT_EQ(connect_error_from_quic(*loop.close_cause(Side::Client)), ConnectError::timed_out());
    // A lower bound only: the attempt must not give up before 20 seconds of loop time.
    EXPECT_GE(loop.elapsed(), 20s);
}

// Each case alters one end's parameters so that the two cannot agree, and the host has to be the
// one that refuses. A client_code of 0 means that the exact alert is left open and only its range
// is checked.
TEST(QuicConnection, HandshakeFailsOnTheProtocolOffer) {
    struct Case {
        const char* what;
        std::function<void(QuicConfigParams&, QuicConfigParams&)> change;
        std::uint64_t client_code;
    };
    const Case cases[] = {
        {"a client that offers TLS 1.2 only",
         [](QuicConfigParams& client, QuicConfigParams&) {
             // A GnuTLS priority string that removes every version and adds back TLS 1.2; QUIC
             // requires TLS 1.3 or later, so no common version is left.
             client.tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_TLS13_COMPAT_MODE";
         },
         0},
        {"a client that offers another protocol",
         [](QuicConfigParams& client, QuicConfigParams&) { client.alpn = {"corvane/2"}; }, kNoApplicationProtocol},
        {"a client that offers no protocol at all",
         [](QuicConfigParams& client, QuicConfigParams&) { client.alpn = {}; }, kNoApplicationProtocol},
        {"a host that offers another protocol",
         [](QuicConfigParams&, QuicConfigParams& host) { host.alpn = {"h3"}; }, kNoApplicationProtocol},
        {"a client without a certificate",
         [](QuicConfigParams& client, QuicConfigParams&) {
             // The key goes together with the certificate, leaving the client nothing to present
             // when the host asks for one.
             client.certificate = {};
             client.private_key = {};
         },
         kCertificateRequired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh parameters for each case, so one case's change cannot leak into the next.
        QuicConfigParams client = client_params();
        QuicConfigParams host = host_params();
        c.change(client, host);
        QuicLoop loop(make(std::move(client)), make(std::move(host)));
        ASSERT_TRUE(loop.run_until([&] { return loop.close_cause(Side::Client) != nullptr; }));
        EXPECT_FALSE(loop.handshake_done(Side::Client));
        EXPECT_FALSE(loop.handshake_done(Side::Server));
        // The host refuses each, and the client learns it from the host's alert.
        const CloseCause& cause = *loop.close_cause(Side::Client);
        EXPECT_EQ(cause.kind, CloseCause::Kind::PeerTransport);
        // 0x100 to 0x1ff is the range for TLS alerts, with the alert number in the low byte.
        EXPECT_GE(cause.code, 0x100u);
        EXPECT_LT(cause.code, 0x200u);
        if (c.client_code != 0) {
            EXPECT_EQ(cause.code, c.client_code);
        }
    }
}

// Passes packets by hand and never runs the loop, so the host's connection takes no part. refusal
// is static and works from the bytes of the client's first packet alone, which lets a host turn a
// client away without creating a connection.
TEST(QuicConnection, ARefusedClientLearnsItAtOnce) {
    QuicLoop loop(make(client_params()), make(host_params()));
    std::vector<std::uint8_t> buffer(kMaxPacketSize);
    const std::size_t size = loop.client().write_packet(buffer, loop.now());
    const auto refusal = QuicConnection::refusal({buffer.data(), size});
    ASSERT_FALSE(refusal.empty());
    loop.client().receive(refusal, loop.now());
    std::optional<CloseCause> cause;
    // Drains the whole queue, since the close need not be the first event.
    while (auto event = loop.client().next_event()) {
        if (const auto* closed = std::get_if<ConnectionClosed>(&*event)) cause = closed->cause;
    }
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind, CloseCause::Kind::PeerTransport);
    EXPECT_EQ(cause->code, 0x2u);  // CONNECTION_REFUSED
    // Ten bytes end inside the destination connection id: it starts at byte 6 and is at least 8
    // bytes long in a client's first packet. Nothing can be addressed from that, so the result is
    // empty.
    EXPECT_TRUE(QuicConnection::refusal({buffer.data(), 10}).empty());
}

// streams_left counts what the peer's grant still allows this end to open, so each end shows the
// other's settings. With no places left, open_stream gives nothing and does not wait.
TEST(QuicConnection, StreamLimitsFollowTheRoles) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    EXPECT_EQ(loop.client().streams_left(StreamKind::Bidi), 1u);
    EXPECT_EQ(loop.client().streams_left(StreamKind::Uni), 0u);
    EXPECT_EQ(loop.server()->streams_left(StreamKind::Bidi), 0u);
    EXPECT_EQ(loop.server()->streams_left(StreamKind::Uni), 64u);
    EXPECT_FALSE(loop.client().open_stream(StreamKind::Uni));
    EXPECT_FALSE(loop.server()->open_stream(StreamKind::Bidi));
}

TEST(QuicConnection, ControlStreamCarriesBytesBothWaysInOrder) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    const auto id = loop.client().open_stream(StreamKind::Bidi);
    ASSERT_TRUE(id);
    const auto request = pattern(100'000, 1);
    // Ten writes of 10,000 bytes have to arrive as one unbroken run. The final false leaves the
    // client's direction open, since the last argument marks the end of the stream.
    for (std::size_t at = 0; at < request.size(); at += 10'000) {
        ASSERT_TRUE(loop.client().write(*id, {request.begin() + at, request.begin() + at + 10'000}, false));
    }
    ASSERT_TRUE(loop.run_until([&] { return loop.stream(Side::Server, *id).bytes.size() == request.size(); }));
    EXPECT_EQ(loop.stream(Side::Server, *id).bytes, request);
    // Finds the first event that concerns a stream; it must be the opening, so that a reader can
    // set up its state before data comes.
    const auto first = std::find_if(loop.events(Side::Server).begin(), loop.events(Side::Server).end(), [](const auto& e) {
        return std::holds_alternative<StreamOpened>(e) || std::holds_alternative<StreamData>(e);
    });
    ASSERT_NE(first, loop.events(Side::Server).end());
    EXPECT_TRUE(std::holds_alternative<StreamOpened>(*first));

    const auto answer = pattern(5'000, 2);
    // The host answers on the stream the client opened and ends its own direction with the last
    // write.
    ASSERT_TRUE(loop.server()->write(*id, answer, true));
    ASSERT_TRUE(loop.run_until([&] { return loop.stream(Side::Client, *id).fin; }));
    EXPECT_EQ(loop.stream(Side::Client, *id).bytes, answer);
    // Everything the host sent is acknowledged and let go.
    ASSERT_TRUE(loop.run_until([&] { return loop.server()->unacknowledged_bytes(*id) == 0; }));
}

// Opens 256 streams under a limit of 64, which works only if the client grants new places as
// finished streams close. Waiting for the full 64 each round shows that no place is lost.
TEST(QuicConnection, UnidirectionalStreamCreditReturnsAsStreamsClose) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    std::vector<StreamId> opened;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 64; ++i) {
            const auto id = loop.server()->open_stream(StreamKind::Uni);
            ASSERT_TRUE(id) << "round " << round << " stream " << i;
            ASSERT_TRUE(loop.server()->write(*id, pattern(300, static_cast<std::uint8_t>(i)), true));
            opened.push_back(*id);
        }
        // The 65th stream waits for the client to give places back.
        EXPECT_FALSE(loop.server()->open_stream(StreamKind::Uni));
        ASSERT_TRUE(loop.run_until([&] { return loop.server()->streams_left(StreamKind::Uni) == 64; }));
    }
    std::size_t closed_at_host = 0;
    // Adds 1 for each StreamClosed and 0 for other events. Equality with opened means that no
    // close was left out or reported twice.
    for (const auto& event : loop.events(Side::Server)) closed_at_host += std::holds_alternative<StreamClosed>(event);
    EXPECT_EQ(closed_at_host, opened.size());
    // Steps of 37 sample streams from all four rounds: index 74 is stream 10 of the second round,
    // and 74 % 64 gives back its seed 10.
    for (std::size_t i = 0; i < opened.size(); i += 37) {
        EXPECT_EQ(loop.stream(Side::Client, opened[i]).bytes, pattern(300, static_cast<std::uint8_t>(i % 64)));
        EXPECT_TRUE(loop.stream(Side::Client, opened[i]).fin);
    }
}

TEST(QuicConnection, DatagramsUpTo1100BytesAreSent) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    EXPECT_TRUE(loop.client().send_datagram(pattern(1100, 3)));
    // One byte over the limit is refused at the call and never queued, as the exact list at the
    // host confirms later.
    EXPECT_FALSE(loop.client().send_datagram(pattern(1101, 4)));
    EXPECT_TRUE(loop.server()->send_datagram(pattern(1, 5)));
    std::vector<std::vector<std::uint8_t>> at_host, at_client;
    ASSERT_TRUE(loop.run_until([&] {
        // The predicate runs repeatedly over the full event list, so it starts from empty vectors;
        // otherwise a datagram would be counted once per call.
        at_host.clear();
        at_client.clear();
        for (const auto& e : loop.events(Side::Server)) {
            if (const auto* d = std::get_if<DatagramReceived>(&e)) at_host.push_back(d->bytes);
        }
        for (const auto& e : loop.events(Side::Client)) {
            if (const auto* d = std::get_if<DatagramReceived>(&e)) at_client.push_back(d->bytes);
        }
        return !at_host.empty() && !at_client.empty();
    }));
    // Gives a stray or repeated datagram time to arrive before the lists are compared in full.
    loop.run_for(100ms);
    EXPECT_EQ(at_host, (std::vector<std::vector<std::uint8_t>>{pattern(1100, 3)}));
    EXPECT_EQ(at_client, (std::vector<std::vector<std::uint8_t>>{pattern(1, 5)}));
}

TEST(QuicConnection, UnreadDatagramsBeyondTheReceiveBufferAreDropped) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    // Leaves received datagrams inside the connection, as an application that stopped reading
    // would.
    loop.collect = false;
    for (int i = 0; i < 1500; ++i) {
        loop.server()->send_datagram(pattern(1000, static_cast<std::uint8_t>(i)));
        // Lets the loop deliver in batches of about 50 so that the datagrams do not all pile up at
        // the sender. The last 49 are left for the longer run below.
        if (i % 50 == 0) loop.run_for(5ms);
    }
    loop.run_for(1s);
    loop.collect = true;
    loop.run_for(1ms);
    std::size_t bytes = 0;
    for (const auto& e : loop.events(Side::Client)) {
        if (const auto* d = std::get_if<DatagramReceived>(&e)) bytes += d->bytes.size();
    }
    // 1048 datagrams of 1000 bytes fit into 1 MiB, which is 1,048,576 bytes; one more would make
    // 1,049,000. The other 452 of the 1500 are dropped.
    EXPECT_EQ(bytes, 1'048'000u);
}

TEST(QuicConnection, ApplicationCloseReachesThePeerWithCodeAndReason) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    loop.server()->close(3, "replaced by a newer session", loop.now());
    ASSERT_TRUE(loop.run_until([&] { return both_closed(loop); }));
    EXPECT_EQ(*loop.close_cause(Side::Server),
              (CloseCause{CloseCause::Kind::LocalApplication, 3, "replaced by a newer session"}));
    EXPECT_EQ(*loop.close_cause(Side::Client),
              (CloseCause{CloseCause::Kind::PeerApplication, 3, "replaced by a newer session"}));
    // The close is the last event, so a reader that stops there misses nothing.
    EXPECT_TRUE(std::holds_alternative<ConnectionClosed>(loop.events(Side::Client).back()));
    // Both ends let go of the connection after their closing and draining periods.
    ASSERT_TRUE(loop.run_until([&] { return loop.client().is_finished() && loop.server()->is_finished(); }));
    // A finished connection asks for no further wake-up, so whoever drives it can drop it.
    EXPECT_FALSE(loop.client().next_timer());
}

TEST(QuicConnection, CloseIsRepeatedWhenLost) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    // Drops the packet that carries the close, and lifts the silence only after it is gone, so the
    // host can learn of the close only from a repeat.
    loop.silenced[static_cast<int>(Side::Client)] = true;
    loop.client().close(4, "host shut down", loop.now());
    loop.run_for(10ms);
    loop.silenced[static_cast<int>(Side::Client)] = false;
    // The host's next packet (a keep-alive at the latest) draws the close again.
    ASSERT_TRUE(loop.run_until([&] { return loop.close_cause(Side::Server) != nullptr; }, 10s));
    EXPECT_EQ(*loop.close_cause(Side::Server), (CloseCause{CloseCause::Kind::PeerApplication, 4, "host shut down"}));
}

TEST(QuicConnection, QuietConnectionStaysOpenAndSilentPeerTimesOut) {
    QuicLoop loop(make(client_params()), make(host_params()), {.latency = 5ms});
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    // 90 seconds is far beyond the idle time-out, so the connection survives only through its
    // keep-alives.
    loop.run_for(90s);
    EXPECT_FALSE(loop.client().is_closed());
    EXPECT_FALSE(loop.server()->is_closed());

    // Only the host's packets are dropped. The client goes on sending, which must not keep the
    // connection open without end.
    loop.silenced[static_cast<int>(Side::Server)] = true;
    const QuicTime silent_since = loop.now();
    ASSERT_TRUE(loop.run_until([&] { return loop.close_cause(Side::Client) != nullptr; }, 60s));
    EXPECT_EQ(*loop.close_cause(Side::Client), (CloseCause{CloseCause::Kind::IdleTimeout, 0, ""}));
    // The idle timer restarts on the keep-alive sent after the last receipt.
    EXPECT_GE(loop.now() - silent_since, 20s);
    // The 4 seconds above the 20 leave room for the keep-alive that restarts the timer, and the
    // 100ms for latency and timer steps.
    EXPECT_LE(loop.now() - silent_since, 24s + 100ms);
}

TEST(QuicConnection, IdleTimeOutFollowsTheTransportSetting) {
    // The shared configuration is const, so the test changes a copy and other connections keep
    // their settings.
    auto transport = std::make_shared<TransportConfig>(*transport_config(0, 64));
    // QUIC uses the smaller of the two ends' idle time-outs, so the client's 300ms holds although
    // the host keeps its own setting. The keep-alive interval goes below it, as a quiet connection
    // would otherwise time out.
    transport->idle_timeout = 300ms;
    transport->keep_alive_interval = 100ms;
    QuicConfigParams client = client_params();
    client.transport = transport;
    QuicLoop loop(make(std::move(client)), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    loop.silenced[static_cast<int>(Side::Server)] = true;
    ASSERT_TRUE(loop.run_until([&] { return loop.close_cause(Side::Client) != nullptr; }, 2s));
    EXPECT_EQ(loop.close_cause(Side::Client)->kind, CloseCause::Kind::IdleTimeout);
    // Well under the usual 20 seconds, so a setting that was ignored would fail here.
    EXPECT_LT(loop.elapsed(), 1s);
}

TEST(QuicConnection, StreamsArriveWholeAndInOrderUnderLossAndReordering) {
    QuicLoop loop(make(client_params()), make(host_params()),
                  {.latency = 2ms, .loss = 0.05, .reorder = 0.05, .seed = 7});
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    const auto id = loop.client().open_stream(StreamKind::Bidi);
    ASSERT_TRUE(id);
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 1 to 3000 bytes in a scattered order: message 0 has 1 byte, message 30
        // has 2911 and message 31 wraps round to 8. Some share a packet and others span several.
        auto message = pattern(1 + (i * 97) % 3000, static_cast<std::uint8_t>(i));
        sent.insert(sent.end(), message.begin(), message.end());
        // Only the last message, number 299, ends the stream.
        ASSERT_TRUE(loop.client().write(*id, std::move(message), i == 299));
        // Running the loop now and then mixes new writes with retransmissions of earlier ones.
        if (i % 10 == 0) loop.run_for(1ms);
    }
    ASSERT_TRUE(loop.run_until([&] { return loop.stream(Side::Server, *id).fin; }));
    EXPECT_EQ(loop.stream(Side::Server, *id).bytes, sent);
}

// Flow control has to stop the sender once the reader leaves data unconsumed, and consuming it has
// to start the sender again without losing a byte.
TEST(QuicConnection, AReaderThatDoesNotConsumeHoldsTheSenderAtTheWindow) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    loop.consume = false;
    const auto id = loop.server()->open_stream(StreamKind::Uni);
    ASSERT_TRUE(id);
    // 6 MiB is three times the 2 MiB the client may be made to hold, so the stream cannot finish
    // while nothing is consumed.
    const auto frame = pattern(6 * 1024 * 1024, 9);
    // The write takes the whole frame at once; what the window does not admit waits at the sender
    // and counts as unacknowledged.
    ASSERT_TRUE(loop.server()->write(*id, frame, true));
    loop.run_for(2s);
    const std::size_t held = loop.stream(Side::Client, *id).bytes.size();
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 2u * 1024 * 1024);
    EXPECT_GT(loop.server()->unacknowledged_bytes(*id), 0u);

    // Returns the credit for the bytes collected while consume was off. This has to be done by
    // hand, and with the exact amount, for the window to open again.
    loop.client().consume(*id, held);
    loop.consume = true;
    ASSERT_TRUE(loop.run_until([&] { return loop.stream(Side::Client, *id).fin; }));
    EXPECT_EQ(loop.stream(Side::Client, *id).bytes, frame);
}

TEST(QuicConnection, AStoppedStreamClosesAtTheSenderWithTheCode) {
    QuicLoop loop(make(client_params()), make(host_params()));
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    const auto id = loop.server()->open_stream(StreamKind::Uni);
    ASSERT_TRUE(id);
    ASSERT_TRUE(loop.server()->write(*id, pattern(100'000), false));
    // Waits for the first bytes, so the client knows the stream before it stops reading it.
    ASSERT_TRUE(loop.run_until([&] { return !loop.stream(Side::Client, *id).bytes.empty(); }));
    loop.client().stop_reading(*id, 2);
    const StreamClosed* closed = nullptr;
    ASSERT_TRUE(loop.run_until([&] {
        for (const auto& e : loop.events(Side::Server)) {
            // The id is compared because another stream's close would otherwise satisfy the wait.
            // The pointer refers into the loop's event list, so it is read before the loop runs
            // again.
            if (const auto* c = std::get_if<StreamClosed>(&e); c && c->id == *id) closed = c;
        }
        return closed != nullptr;
    }));
    EXPECT_EQ(closed->code, 2u);
    // The stream is gone for the sender as well: later writes are refused, and its place counts as
    // free again.
    EXPECT_FALSE(loop.server()->write(*id, pattern(10), true));
    EXPECT_EQ(loop.server()->streams_left(StreamKind::Uni), 64u);
}

TEST(QuicConnection, StatisticsCountBytesAndRoundTrip) {
    QuicLoop loop(make(client_params()), make(host_params()), {.latency = 10ms});
    ASSERT_TRUE(loop.run_until([&] { return both_done(loop); }));
    // A quiet second lets packets still in flight arrive; until then the sent count of one end
    // would run ahead of the received count of the other.
    loop.run_for(1s);
    const QuicStats client = loop.client().stats();
    const QuicStats host = loop.server()->stats();
    // A client pads the datagram with its first packet to at least 1200 bytes, and more follow
    // during the handshake.
    EXPECT_GT(client.sent_bytes, 1200u);
    EXPECT_EQ(client.sent_bytes, host.received_bytes);
    EXPECT_EQ(host.sent_bytes, client.received_bytes);
    // 10ms each way makes 20ms the shortest possible round trip; the upper bound leaves room for
    // acknowledgement delay.
    EXPECT_GE(client.smoothed_rtt, 20ms);
    EXPECT_LT(client.smoothed_rtt, 60ms);
}

}  // namespace
}  // namespace corvane::link

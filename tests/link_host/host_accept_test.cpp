/*
 * Tests drive a host and a QUIC client against each other and judge the result from both ends: the
 * close cause the client sees, and the host's log lines, events and status. A test starts a host
 * and waits until it is connected; then a joiner joins the room, says hello and dials, in that
 * order, because the host only expects devices it has welcomed. A session starts only after the
 * control stream has opened with its byte, so tests of earlier failures stop short of that step or
 * spoil it.
 */
#include "common/end_reason.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/hex.hpp"
#include "host_fixture.hpp"
#include "test_joiner.hpp"
#include "transport/control_frames.hpp"

// Devices admitted to the host's room on a real corvane-signal dial the host over the service's
// relay; the accept path turns each connection into a link session or closes it with its code.
namespace corvane::link::testing {
namespace {


// An application close by the peer becomes its code and reason, such as "1 wrong device". An empty
// cause means the wait in closed() ran out, and any other end gets the prefix "ended: ", so
// neither can pass for a close the host chose.
std::string close_line(const std::optional<CloseCause>& cause) {
    if (!cause) return "still open";
    if (cause->kind != CloseCause::Kind::PeerApplication) return "ended: " + close_cause_text(*cause);
    return fmt::format("{} {}", cause->code, cause->reason);
}

// A control message as it goes on the wire: the length in four bytes, highest first, then the
// body. Length 5 gives 00 00 00 05 and five fill bytes. The body is capped, so a length of
// kMaxControlMessage + 1 announces one byte more than is sent, and the reader has to judge by the
// prefix alone.
Bytes framed(std::uint32_t length, std::uint8_t fill) {
    Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(4 + std::min<std::size_t>(length, kMaxControlMessage), fill);
    return out;
}

// The device's side of one session: welcomed, dialled, its control stream open.
struct Device {
    // Declared first and so destroyed last, after the stream and connection that run on its
    // endpoint.
    std::unique_ptr<TestJoiner> joiner;
    std::shared_ptr<LinkConnection> connection;
    // Empty until connect() has opened the stream; write() dereferences it without a check.
    std::optional<BidiStream> control;
};

class HostAcceptTest : public HostFixture {
protected:
    // Stops after the host's welcome, for tests that dial in their own way. It uses EXPECT because
    // gtest's fatal assertions need a function that returns void, so a device comes back even
    // after a failure.
    Device welcome(const Identity& identity) {
        Device device;
        device.joiner = std::make_unique<TestJoiner>(runtime, service.url(), host_identity.device_id());
        EXPECT_TRUE(device.joiner->join());
        EXPECT_EQ(device.joiner->hello(identity), "welcome");
        return device;
    }
    // When the dial fails, connection stays null and control empty. A different `opening` byte
    // still opens the stream on the device's side; only the host's reaction tells them apart.
    Device connect(const Identity& identity, std::uint8_t opening = kControlStreamOpening) {
        Device device = welcome(identity);
        auto dialled = device.joiner->dial(identity);
        EXPECT_TRUE(dialled) << (dialled ? "" : close_cause_text(dialled.error()));
        if (!dialled) return device;
        device.connection = *dialled;
        device.control = device.joiner->open_control(*device.connection, opening);
        return device;
    }
    // Blocks until the connection ends or the joiner's patience runs out; needs a device that has
    // dialled.
    std::optional<CloseCause> closed(Device& device) { return device.joiner->closed(*device.connection); }

    // Reads the host's core under its state lock, since admissions are checked apart from the
    // session count: one could be undone without the other.
    std::size_t admissions(HostUnderTest& host) {
        return host.link->state()->locked(
            [](HostCore& core, const HostNow&, HostEffects&) { return core.admissions().size(); });
    }
    // The next Control message of a session, its length only.
    std::optional<std::size_t> next_control(Receiver<LinkEvent>& events) {
        // Events of other kinds are skipped, and each one starts the wait afresh. Nothing is
        // returned on a timeout, a closed channel or the end of the session.
        for (;;) {
            auto event = runtime.block_on(events.recv_for(kPatience));
            if (!event || !*event) return std::nullopt;
            if (const auto* control = std::get_if<LinkEvent::Control>(&(*event)->value)) return control->bytes.size();
            if (std::holds_alternative<LinkEvent::Ended>((*event)->value)) return std::nullopt;
        }
    }
    // Blocks until the stream takes the bytes; the status is false once the host has stopped the
    // stream.
    Status write(Device& device, Bytes bytes) {
        std::vector<Bytes> pieces;
        pieces.push_back(std::move(bytes));
        return runtime.block_on(device.control->send.write(std::move(pieces)));
    }
};

TEST_F(HostAcceptTest, AdmittedDeviceBecomesASession) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    auto device = connect(device_a);
    ASSERT_TRUE(device.control);
    const auto session = host.session();
    ASSERT_TRUE(session);
    // The name is the one TestJoiner::hello() signs, not the "Laptop" that the host's
    // configuration gives this key.
    EXPECT_EQ(session->peer_info(), std::pair(std::string(test::kKeyA), std::string("Test device")));
    ASSERT_TRUE(host.status([](const LinkStatus& s) { return s.sessions == 1; }));
    EXPECT_TRUE(logs.has("INFO session with d75a9801 open"));

    auto events = *session->take_event_receiver();
    ASSERT_TRUE(write(device, framed(5, 'x')));
    // The length excludes the four prefix bytes.
    EXPECT_EQ(next_control(events), 5u);

    device.connection->close(0, "closed");
    ASSERT_TRUE(host.status([](const LinkStatus& s) { return s.sessions == 0; }));
    EXPECT_TRUE(logged("INFO session with d75a9801 ended"));
    // Read without polling: once the session is logged as ended, its admission must be gone too.
    EXPECT_EQ(admissions(host), 0u);
}

TEST_F(HostAcceptTest, CertificateOfAnotherDeviceFailsTheHandshake) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    // The hello is signed by device A, so the host expects A's key when device C's certificate
    // arrives.
    auto device = welcome(device_a);
    const auto dialled = device.joiner->dial(device_c);
    ASSERT_FALSE(dialled);
    // Only the start of the line is matched, which keeps the test independent of how the TLS
    // failure is worded.
    EXPECT_TRUE(eventually([&] {
        const auto all = logs.lines();
        return std::any_of(all.begin(), all.end(),
                           [](const std::string& l) { return l.starts_with("INFO session with d75a9801 failed: "); });
    }));
    // Still in the room: the device may dial again, and does.
    auto again = device.joiner->dial(device_a);
    ASSERT_TRUE(again);
    EXPECT_TRUE(device.joiner->open_control(**again));
    EXPECT_TRUE(host.session());
}

// The pinned TLS check already refuses another key; the check after the handshake stands behind
// it, seen here with a configuration that lets the other key through.
TEST_F(HostAcceptTest, KeyOtherThanTheAdmittedOneIsClosedAsWrongDevice) {
    auto options = quick();
    // The admission is for device A, but this configuration pins device C, so C's handshake
    // succeeds and the later comparison with the admission has to catch it.
    options.accept.server_config_for_test = [this](const AdmissionEntry&) {
        return host_quic_config(host_identity, device_c.device_id());
    };
    auto& host = start(options);
    ASSERT_TRUE(host.connected());
    auto device = welcome(device_a);
    auto dialled = device.joiner->dial(device_c);
    ASSERT_TRUE(dialled);
    // No control stream is opened: the wrong key must end the connection before one is needed.
    device.connection = *dialled;
    EXPECT_EQ(close_line(closed(device)), "1 wrong device");
    EXPECT_TRUE(logged("INFO session with d75a9801 failed: wrong device"));
}

// A device welcomed through the pairing window is paired when its session starts.
TEST_F(HostAcceptTest, PairingDeviceIsPairedWhenItsSessionStarts) {
    auto c = config();
    c.auto_approve_pairing = true;
    auto& host = start(c, quick());
    ASSERT_TRUE(host.connected());
    const auto link_text = host.link->open_pairing();
    const auto secret = test::secret_of_link(link_text);
    Device device;
    device.joiner = std::make_unique<TestJoiner>(runtime, service.url(), host_identity.device_id());
    ASSERT_TRUE(device.joiner->join());
    // The proof covers both device ids, so it has to be made for the same device that signs the
    // hello.
    const auto proof = pairing_proof(secret, host_identity.device_id(), device_c.device_id());
    ASSERT_EQ(device.joiner->hello(device_c, proof), "welcome");
    auto dialled = device.joiner->dial(device_c);
    ASSERT_TRUE(dialled);
    ASSERT_TRUE(device.joiner->open_control(**dialled));
    // session() also collects Paired events into host.paired while it reads, so the check below
    // must come after it. It passes only if the pairing is announced before the session.
    ASSERT_TRUE(host.session());
    EXPECT_EQ(host.paired, std::vector<std::string>{std::string(test::kKeyC)});
    EXPECT_TRUE(logs.has("INFO paired device 03a107bf"));
    EXPECT_FALSE(host.link->link_status().pairing_open);
}

TEST_F(HostAcceptTest, ControlStreamMustOpenWithItsByte) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    // The stream opens normally but carries 0x00 first; the host gives the same code and reason as
    // when no stream comes at all.
    auto device = connect(device_a, 0x00);
    EXPECT_EQ(close_line(closed(device)), "1 no control stream");
    EXPECT_TRUE(logged("INFO session with d75a9801 failed: no control stream"));
    EXPECT_EQ(host.link->link_status().sessions, 0u);
}

TEST_F(HostAcceptTest, ControlStreamThatNeverOpensTimesOut) {
    auto options = quick();
    // Far below the joiner's 20 s patience, so closed() sees the host's close rather than its own
    // timeout.
    options.accept.times.control_stream = 200ms;
    auto& host = start(options);
    ASSERT_TRUE(host.connected());
    auto device = welcome(device_a);
    auto dialled = device.joiner->dial(device_a);
    ASSERT_TRUE(dialled);
    device.connection = *dialled;
    EXPECT_EQ(close_line(closed(device)), "1 no control stream");
}

TEST_F(HostAcceptTest, DeviceUnpairedBeforeItConnectsIsClosedAsNotPaired) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    auto device = welcome(device_a);
    // The device is already welcomed, so this shows that pairing is checked again when the session
    // is about to start.
    host.link->set_paired_devices({});
    auto dialled = device.joiner->dial(device_a);
    ASSERT_TRUE(dialled);
    device.connection = *dialled;
    // Opened so that a missing control stream can't be the cause of the close. The result isn't
    // asserted; only the close matters.
    device.control = device.joiner->open_control(*device.connection);
    EXPECT_EQ(close_line(closed(device)), "2 not paired");
    EXPECT_TRUE(logged("INFO session with d75a9801 failed: no longer paired"));
    EXPECT_EQ(host.link->link_status().sessions, 0u);
}

TEST_F(HostAcceptTest, NewerSessionOfTheSameDeviceReplacesTheOlder) {
    auto& host = start();
    ASSERT_TRUE(host.connected());
    auto older = connect(device_a);
    // Waiting here settles which session is the older one before the second device, with its own
    // joiner, dials.
    ASSERT_TRUE(host.session());
    auto newer = connect(device_a);
    ASSERT_TRUE(host.session());
    EXPECT_EQ(close_line(closed(older)), "3 replaced by a newer session");
    ASSERT_TRUE(host.status([](const LinkStatus& s) { return s.sessions == 1; })) << host.last_status;
    EXPECT_FALSE(newer.connection->is_closed());
}

TEST_F(HostAcceptTest, ShutDownClosesEverySessionAsHostShutDown) {
    auto c = config();
    // The fixture pairs only device A; without this entry device C would not be welcomed.
    c.paired_devices.emplace_back(std::string(test::kKeyC), "Tablet");
    auto& host = start(c, quick());
    ASSERT_TRUE(host.connected());
    auto a = connect(device_a);
    ASSERT_TRUE(host.session());
    auto other = connect(device_c);
    ASSERT_TRUE(host.session());
    // The destructor of HostUnderTest calls this again, so a second call has to be harmless.
    host.link->shutdown_host();
    EXPECT_EQ(close_line(closed(a)), "4 host shut down");
    EXPECT_EQ(close_line(closed(other)), "4 host shut down");
}

// A length over 1 MiB stops that session's control stream; a message of exactly 1 MiB is read,
// and the host goes on serving its other sessions.
TEST_F(HostAcceptTest, OversizeControlMessageStopsOnlyItsStream) {
    auto c = config();
    c.paired_devices.emplace_back(std::string(test::kKeyC), "Tablet");
    auto& host = start(c, quick());
    ASSERT_TRUE(host.connected());
    auto a = connect(device_a);
    // Taken before the other device connects: session() hands sessions out in order of arrival,
    // and this ties each one to its device.
    auto a_session = host.session();
    ASSERT_TRUE(a_session);
    auto other = connect(device_c);
    auto other_session = host.session();
    ASSERT_TRUE(other_session);
    auto a_events = *a_session->take_event_receiver();
    auto other_events = *other_session->take_event_receiver();

    ASSERT_TRUE(write(a, framed(kMaxControlMessage, 'm')));
    EXPECT_EQ(next_control(a_events), std::size_t{kMaxControlMessage});

    // Announces 1048577 bytes but carries 1048576, so a host that waited for the whole message
    // before checking would never log the refusal.
    ASSERT_TRUE(write(a, framed(kMaxControlMessage + 1, 'z')));
    EXPECT_TRUE(logged("WARN the peer sent a 1048577 byte control message: stopping the stream"));
    // The stream was stopped: the device's writes on it fail from then on.
    EXPECT_TRUE(eventually([&] { return !write(a, framed(1, 'q')); }));

    // The other device's stream must still deliver after the first one was stopped.
    ASSERT_TRUE(write(other, framed(3, 'o')));
    EXPECT_EQ(next_control(other_events), 3u);
}

// Without keys no session starts, and nothing of the attempt stays counted or admitted.
TEST_F(HostAcceptTest, FailedKeyExportUndoesTheSessionCountAndTheAdmission) {
    auto options = quick();
    options.accept.fail_key_export_for_test = true;
    auto& host = start(options);
    ASSERT_TRUE(host.connected());
    // The control stream opens with the right byte, so the attempt gets as far as the key export.
    auto device = connect(device_a);
    EXPECT_EQ(close_line(closed(device)), "1 no keys");
    // Polled because the device can see the close before the host has finished undoing the
    // admission.
    ASSERT_TRUE(eventually([&] { return admissions(host) == 0; }));
    EXPECT_EQ(host.link->link_status().sessions, 0u);
}

}  // namespace
}  // namespace corvane::link::testing

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/pairing_link.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "host/host_link_state.hpp"
#include "link/testing/host_room.hpp"
#include "support/log_capture.hpp"
#include "link/testing/patience.hpp"

// The host link started with its relay only, fed the service's frames as text the way the service
// loop hands them over; its answers are read from the frame queue the service loop drains.
namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using test::peer;
using Lines = std::vector<std::string>;

// Long enough for any machine; the waits end as soon as the awaited thing arrives.
// A session connection that remembers how it was closed.
class FakeConnection : public SessionConnection {
public:
    void close(std::uint64_t code, std::string_view reason) override {
        std::lock_guard lock(mutex_);
        // Code and reason are joined by one space, so close(2, "no longer paired") is recorded as
        // "2 no longer paired". Repeated closes add further lines, which lets a test prove that
        // only one happened.
        closes_.push_back(fmt::format("{} {}", code, reason));
    }
    std::vector<std::string> closes() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can compare it while another thread
        // calls close.
        return closes_;
    }

private:
    // Mutable because the const reader has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> closes_;
};

class HostLinkTest : public ::testing::Test {
protected:
    // The baseline that tests adjust one field at a time: the host is identity A, and only the
    // laptop's key B is paired. The phone, identity C, is therefore a stranger until a pairing is
    // approved.
    HostConfig config() const {
        HostConfig c;
        c.identity_secret = SecretBytes(test::from_hex(test::kSeedA));
        c.service_url = "https://signal.example";
        c.device_name = "Studio PC";
        c.paired_devices = {{std::string(test::kKeyB), "Laptop"}};
        c.force_relay = true;
        return c;
    }

    // Must run before the other helpers, since it fills the optionals they dereference.
    // ASSERT_TRUE needs a void function and on failure leaves only this one, not the calling test.
    void start(HostConfig c) {
        auto started = start_host(runtime.executor(), std::move(c));
        ASSERT_TRUE(started) << fmt_connect_error(started.error());
        link.emplace(started->link);
        events.emplace(std::move(started->events));
        // The frame receiver can be taken once, so the fixture claims it here and keeps it for the
        // whole test.
        frames.emplace(*link->state()->take_frame_receiver());
    }

    std::string next_frame() {
        auto frame = runtime.block_on(frames->recv_for(kPatience));
        // The result is empty at the outer or the inner level when no frame came. Either way the
        // text "nothing" makes the comparison fail readably instead of dereferencing an empty
        // value.
        if (!frame || !*frame) return "nothing";
        return book.text_line(**frame);
    }
    Lines next_frames(std::size_t count) {
        Lines out;
        // Each frame gets its own full wait, and the order is kept, so comparing the result also
        // checks which frame was sent first.
        for (std::size_t i = 0; i < count; ++i) out.push_back(next_frame());
        return out;
    }
    std::string next_event() {
        auto event = runtime.block_on(events->recv_for(kPatience));
        if (!event || !*event) return "nothing";
        return test::event_line(**event);
    }
    // Nothing is waiting now (what a step sends, it sends before it returns).
    bool no_frames() { return frames->size() == 0; }

    // The clock gives microseconds and hellos are stamped in milliseconds, hence the division by
    // 1000.
    std::uint64_t now_ms() const { return protocol::unix_time_micros() / 1000; }
    void feed(const std::string& text) { link->state()->on_service_frame(text); }
    void join(const PeerId& p) { feed(fmt::format(R"({{"t":"join","peer":"{}","seen":"1"}})", test::peer_text(p))); }
    void leave(const PeerId& p) { feed(fmt::format(R"({{"t":"leave","peer":"{}"}})", test::peer_text(p))); }
    void hello(const PeerId& p, const Identity& who, test::HelloBook::Options options = {}) {
        const auto signed_hello = book.make(who, now_ms(), std::move(options));
        // The signal's JSON goes in without quotes, so data is a nested object and not a string.
        feed(fmt::format(R"({{"t":"msg","peer":"{}","data":{}}})", test::peer_text(p),
                         signal_to_value(signed_hello).dump()));
    }
    std::vector<AdmissionEntry> admissions() {
        return link->state()->locked([](HostCore& core, const HostNow&, HostEffects&) { return core.admissions(); });
    }
    // The accept path's steps for the first admission, with a connection that records its closes.
    std::shared_ptr<FakeConnection> start_session() {
        const auto state = link->state();
        // The admission has to be claimed by its placeholder address before a session can start on
        // it. With no admission, at(0) throws and the test fails here.
        const auto claimed = state->claim_admission_at(placeholder_address(admissions().at(0).placeholder));
        EXPECT_TRUE(claimed);
        auto connection = std::make_shared<FakeConnection>();
        EXPECT_EQ(state->start_session(claimed->placeholder, connection), SessionStart::Started);
        return connection;
    }
    // Waits, without timing anything, until the link's state shows what a timer was to do.
    bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!condition()) {
            // The condition is tried before the deadline is looked at, so a state already reached
            // returns at once without sleeping.
            if (std::chrono::steady_clock::now() > deadline) return false;
            runtime.block_on(sleep_for(1ms));
        }
        return true;
    }

    const Identity laptop = test::identity_of(test::kSeedB);
    const Identity phone = test::identity_of(test::kSeedC);
    // Declared before the link and the receivers, so it is destroyed after them.
    Runtime runtime{{.name = "host-link-test", .workers = 1}};
    test::HelloBook book{test::id_of(test::kKeyA)};
    std::optional<HostLink> link;
    std::optional<Receiver<HostEvent>> events;
    std::optional<Receiver<std::string>> frames;
};

TEST_F(HostLinkTest, StartsOnTheRelayAloneWithAFirstStatus) {
    start(config());
    EXPECT_EQ(next_event(), "status error=- connected=false pairing=false sessions=0");
    EXPECT_EQ(link->link_status(), LinkStatus{});
    ASSERT_TRUE(link->state()->mux());
    // The Mux exists even in relay-only mode; only its socket is absent.
    EXPECT_FALSE(link->state()->mux()->socket()) << "no UDP socket with force_relay";
    EXPECT_FALSE(link->state()->take_frame_receiver()) << "the service loop takes it once";
    EXPECT_TRUE(link->state()->take_relay_receiver());
}

TEST_F(HostLinkTest, StartRefusesBadSecretsAndUrls) {
    auto short_secret = config();
    // One byte short of the required 32, the closest wrong length.
    short_secret.identity_secret = SecretBytes(Bytes(31, 7));
    EXPECT_EQ(start_host(runtime.executor(), std::move(short_secret)).error(),
              ConnectError::invalid("an identity secret is 32 bytes"));
    auto plain_http = config();
    plain_http.service_url = "http://signal.example";
    EXPECT_EQ(fmt_connect_error(start_host(runtime.executor(), std::move(plain_http)).error()),
              "invalid: the service URL must be https:// (http:// only to this computer): http://signal.example");
}

TEST_F(HostLinkTest, StartsWithItsOwnSocket) {
    auto c = config();
    c.force_relay = false;
    start(std::move(c));
    ASSERT_TRUE(link->state()->mux());
    EXPECT_TRUE(link->state()->mux()->socket());
}

TEST_F(HostLinkTest, PairedDeviceIsAdmittedThenWelcomed) {
    start(config());
    join(peer(1));
    hello(peer(1), laptop);
    EXPECT_EQ(next_frames(2), (Lines{"admit 00000001", "welcome 00000001"}));
    const auto entries = admissions();
    ASSERT_EQ(entries.size(), 1u);
    const auto connection = link->state()->mux_connection(entries[0].placeholder);
    ASSERT_TRUE(connection);
    // The first admitted device gets placeholder 1, and its QUIC address is derived from that
    // number, not from a network address.
    EXPECT_EQ(connection->quic_addr(), placeholder_address(1));
    EXPECT_EQ(connection->relay_route(), RelayRoute::peer(peer(1)));
}

TEST_F(HostLinkTest, UnknownDeviceGetsSignedRejectThenKick) {
    start(config());
    join(peer(2));
    hello(peer(2), phone);
    // The order matters: the signed reason has to go out before the kick removes the peer.
    EXPECT_EQ(next_frames(2), (Lines{"reject 00000002 not_paired", "kick 00000002"}));
    EXPECT_TRUE(admissions().empty());
}

TEST_F(HostLinkTest, CandsReachTheDevicesPathInbox) {
    start(config());
    join(peer(1));
    hello(peer(1), laptop);
    next_frames(2);
    const Cands cands{1, {"192.0.2.1:5000"}, std::string(64, 'a')};
    feed(fmt::format(R"({{"t":"msg","peer":"00000001","data":{}}})", signal_to_value(cands).dump()));
    auto inbox = link->state()->take_path_receiver(admissions()[0].placeholder);
    ASSERT_TRUE(inbox);
    EXPECT_FALSE(link->state()->take_path_receiver(admissions()[0].placeholder)) << "taken once";
    const auto message = inbox->try_recv();
    ASSERT_TRUE(message);
    // The inbox message is a variant holding a Signal, itself a variant holding the Cands;
    // std::get throws if either layer holds something else.
    EXPECT_EQ(std::get<Cands>(std::get<Signal>(*message)), cands);
}

// Adds the shared opening of the pairing tests, which differ only in how the request ends.
class HostLinkPairingTest : public HostLinkTest {
protected:
    // Opens a window and has the phone ask to pair from peer 3 with the link's secret.
    void request(HostConfig c) {
        start(std::move(c));
        // Drops the first status, which would otherwise be read in place of the pairing=true one
        // below.
        next_event();
        const auto text = link->open_pairing();
        const auto parsed = parse_pairing_link(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->host, test::id_of(test::kKeyA));
        EXPECT_EQ(parsed->host_name, "Studio PC");
        EXPECT_EQ(next_event(), "status error=- connected=false pairing=true sessions=0");
        join(peer(3));
        // The proof binds the secret from the link text to both the host's and the phone's ids, so
        // it has to be computed from the parsed link.
        hello(peer(3), phone,
              {.proof = pairing_proof(parsed->secret.view(), test::id_of(test::kKeyA), phone.device_id()),
               .name = "Phone"});
        EXPECT_EQ(next_event(), "request 03a107bf Phone 740396");
    }
};

TEST_F(HostLinkPairingTest, ApprovedDeviceIsAdmitted) {
    request(config());
    // The phone hears nothing until somebody decides; the request has only reached the
    // application.
    EXPECT_TRUE(no_frames());
    link->approve_pairing(test::kKeyC);
    EXPECT_EQ(next_frames(2), (Lines{"admit 00000003", "welcome 00000003"}));
    ASSERT_EQ(admissions().size(), 1u);
    // The flag sets this admission apart from one of an already paired device.
    EXPECT_TRUE(admissions()[0].pairing);
}

TEST_F(HostLinkPairingTest, DeniedDeviceIsRejected) {
    request(config());
    link->deny_pairing(test::kKeyC);
    EXPECT_EQ(next_frames(2), (Lines{"reject 00000003 pairing_denied", "kick 00000003"}));
    EXPECT_EQ(next_event(), "gone 03a107bf");
    // Denying also closes the window, unlike a request that times out.
    EXPECT_EQ(next_event(), "status error=- connected=false pairing=false sessions=0");
}

TEST_F(HostLinkPairingTest, ClosedWindowRejectsTheRequest) {
    request(config());
    link->close_pairing();
    EXPECT_EQ(next_frames(2), (Lines{"reject 00000003 pairing_closed", "kick 00000003"}));
    EXPECT_EQ(next_event(), "gone 03a107bf");
    EXPECT_FALSE(link->link_status().pairing_open);
}

TEST_F(HostLinkPairingTest, UnansweredRequestTimesOut) {
    auto c = config();
    c.approval_wait = 20ms;
    request(std::move(c));
    // Nobody answers, so these frames can only come from the approval timer.
    EXPECT_EQ(next_frames(2), (Lines{"reject 00000003 pairing_timeout", "kick 00000003"}));
    EXPECT_EQ(next_event(), "gone 03a107bf");
    EXPECT_TRUE(link->link_status().pairing_open) << "the window stays open";
}

TEST_F(HostLinkTest, WindowTimesOut) {
    auto c = config();
    c.pairing_window = 20ms;
    start(std::move(c));
    next_event();
    link->open_pairing();
    EXPECT_EQ(next_event(), "status error=- connected=false pairing=true sessions=0");
    EXPECT_EQ(next_event(), "status error=- connected=false pairing=false sessions=0");
    EXPECT_FALSE(link->link_status().pairing_open);
}

TEST_F(HostLinkTest, SilentJoinerIsKicked) {
    auto c = config();
    c.waits.joiner = 20ms;
    start(std::move(c));
    join(peer(4));
    // The peer joined but never sent a hello, so there is no reject before the kick.
    EXPECT_EQ(next_frame(), "kick 00000004");
}

TEST_F(HostLinkTest, AdmissionWithoutConnectionTimesOut) {
    auto c = config();
    c.waits.admission = 20ms;
    start(std::move(c));
    join(peer(1));
    hello(peer(1), laptop);
    next_frames(2);
    EXPECT_TRUE(eventually([&] { return admissions().empty(); }));
    EXPECT_FALSE(link->state()->mux_connection(1)) << "the link forgot the device";
    const auto mux = link->state()->mux();
    mux->deliver_relayed(RelayRoute::peer(peer(1)), Bytes{0x00, 0x01, 0x42});
    // A packet arriving over the forgotten peer's relay route must not surface as received data.
    EXPECT_FALSE(mux->try_receive()) << "and so did the Mux";
}

TEST_F(HostLinkTest, ShutdownClosesSessionsAndStopsTheLink) {
    auto c = config();
    c.waits.stop = 1ms;
    start(std::move(c));
    join(peer(1));
    hello(peer(1), laptop);
    next_frames(2);
    const auto connection = start_session();
    // Watched before the shutdown, so the change cannot be missed.
    auto stop = link->state()->watch_stop();

    link->shutdown_host();
    link->shutdown_host();
    // Two shutdowns, yet one close: the second call must have no effect on the session.
    EXPECT_EQ(connection->closes(), (Lines{"4 host shut down"}));
    EXPECT_TRUE(runtime.block_on(with_timeout(kPatience, stop.changed())).value_or(false));
    EXPECT_TRUE(stop.get());
    EXPECT_TRUE(eventually([&] { return link->state()->mux() == nullptr; }));

    join(peer(2));
    // The laptop is paired and would normally be admitted, so silence here comes from the stop
    // alone.
    hello(peer(2), laptop);
    EXPECT_TRUE(no_frames()) << "a stopped link welcomes nobody";
}

TEST_F(HostLinkTest, UnpairedSessionsCloseWithCode2) {
    start(config());
    join(peer(1));
    hello(peer(1), laptop);
    next_frames(2);
    const auto connection = start_session();
    // The laptop's key is given in capitals and its session must survive, so keys have to match
    // regardless of letter case.
    link->set_paired_devices({{"3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C", "Laptop"}});
    EXPECT_TRUE(connection->closes().empty());
    link->set_paired_devices({});
    EXPECT_EQ(connection->closes(), (Lines{"2 no longer paired"}));
}

TEST_F(HostLinkTest, SleepIsLoggedOncePerChange) {
    start(config());
    ::corvane::test::LogCapture log;
    auto asleep = link->state()->watch_asleep();
    link->set_host_asleep(true);
    // Repeating the same state must add no second log line.
    link->set_host_asleep(true);
    EXPECT_TRUE(asleep.get());
    link->set_host_asleep(false);
    EXPECT_FALSE(asleep.get());
    EXPECT_EQ(log.lines(), (Lines{"INFO the computer is going to sleep", "INFO the computer woke"}));
}

TEST_F(HostLinkTest, SessionsAreCountedAndPublished) {
    start(config());
    next_event();
    join(peer(1));
    hello(peer(1), laptop);
    next_frames(2);
    start_session();
    link->state()->publish_link_status();
    EXPECT_EQ(next_event(), "status error=- connected=false pairing=false sessions=1");
    const auto end_session = [](HostCore& core, const HostNow&, HostEffects&) { core.end_session(1); };
    link->state()->locked(end_session);
    // Ending the same session twice must leave the count at 0, not push it lower.
    link->state()->locked(end_session);
    link->state()->publish_link_status();
    EXPECT_EQ(next_event(), "status error=- connected=false pairing=false sessions=0");
    // No further status may be waiting after the two that were published.
    EXPECT_EQ(events->size(), 0u);
}

}  // namespace
}  // namespace corvane::link

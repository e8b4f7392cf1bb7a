// The session's handshake: its refusals with their `bye` texts, what a hello stores and opens,
// the first stream asked of the pipeline, and `welcome`, `wake` and `displays` in order, against
// a stand-in pipeline thread that answers the session's stream switch.

#include <algorithm>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/session_handlers.hpp"
#include "session_fakes.hpp"
#include "support/log_capture.hpp"
#include "ticket_desk.hpp"

namespace corvane::host {
namespace {

using testing::SessionWorld;
using testing::TicketDesk;

// A hello that passes every check; tests vary the features and the platform, where an empty
// platform stands for a client that names none.
protocol::ClientHello client_hello(std::vector<std::string> features = {}, std::optional<std::string> platform = "windows") {
    protocol::ClientHello hello;
    hello.protocol_version = 1;
    hello.device_name = "Laptop";
    hello.viewport = protocol::Viewport{.width = 1280, .height = 720, .scale = 1.0, .layout = "window"};
    hello.codecs = {"hevc"};
    hello.features = std::move(features);
    hello.platform = std::move(platform);
    return hello;
}

// Everything the session queued so far, decoded; a close marker as "close".
std::vector<protocol::ControlMessage> drain(Receiver<ControlQueueItem>& queue, bool* closed = nullptr) {
    std::vector<protocol::ControlMessage> out;
    // `try_recv` does not wait. That is enough because the tests call `handle_hello` directly and
    // read the queue after it has returned.
    while (auto item = queue.try_recv()) {
        if (std::holds_alternative<ControlQueueItem::Close>(item->item)) {
            if (closed) *closed = true;
            // A close marker does not stop the reading, so a message queued after the close would
            // still be counted by the tests.
            continue;
        }
        auto decoded = protocol::decode_control(std::get<ControlQueueItem::Message>(item->item).bytes);
        // Bytes that do not decode are left out, so a count of messages covers the readable ones.
        if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
}

std::vector<std::string> kinds(const std::vector<protocol::ControlMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.emplace_back(protocol::control_kind_name(protocol::control_kind(message)));
    return out;
}

// Fixture for one session whose handshake runs on the test's own thread. Tests with several cases
// build a runtime, world and desk for each case instead.
class Handshake : public ::testing::Test {
protected:
    Handshake() {
        world.options.name = "Desk PC";
        world.options.wake_token = std::string(64, 'a');
        // No token here: the one in the options is what `wake` is expected to carry.
        world.wake = protocol::WakeInfo{.mac = "02:00:00:00:00:01", .ipv4 = "192.168.1.20", .token = std::nullopt};
    }

    // The session record with its stand-in pipeline; made on first use so tests can set the
    // world up first.
    HostSession& session() {
        if (!made) {
            // The record comes first because the desk is built from its session. Changes to
            // `world` that a test depends on belong before this point.
            made.emplace(world.record(runtime));
            desk.emplace(made->session);
        }
        return *made->session;
    }
    // Needs an earlier `session()` call, since `made` is empty until then. Reading takes the
    // messages out, so a second call returns just what came later.
    std::vector<protocol::ControlMessage> sent(bool* closed = nullptr) { return drain(made->queues.control, closed); }

    // Members go in reverse order, so the desk is gone before the session it answers for, and the
    // runtime is last.
    Runtime runtime{{.name = "test-hello", .workers = 1}};
    SessionWorld world;
    std::optional<NewHostSession> made;
    std::optional<TicketDesk> desk;
};

TEST_F(Handshake, RefusalsSayWhyAndStoreNothing) {
    struct Case {
        const char* what;
        std::int64_t version;
        std::vector<std::string> codecs;
        const char* bye;
    };
    // The first row is wrong in both version and codecs and still gets the version's text, which
    // fixes the order of the two checks.
    const Case cases[] = {
        {"version 2, before the codecs are looked at", 2, {"h264"}, "protocol version 2 not supported (host speaks 1)"},
        {"version 0", 0, {"hevc"}, "protocol version 0 not supported (host speaks 1)"},
        {"upper-case HEVC only", 1, {"HEVC"}, "client does not decode HEVC"},
        {"no codecs", 1, {}, "client does not decode HEVC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime runtime{{.name = "test-hello", .workers = 1}};
        SessionWorld world;
        NewHostSession made = world.record(runtime);
        // The desk is there although no ticket is expected, so a handshake that wrongly asked for
        // a stream would show up in `taken()`.
        TicketDesk desk(made.session);
        protocol::ClientHello hello = client_hello({"displays", "gamepad"});
        hello.protocol_version = c.version;
        hello.codecs = c.codecs;
        handle_hello(*made.session, hello);

        bool closed = false;
        const auto messages = drain(made.queues.control, &closed);
        // One message alone: neither a `welcome` nor a `wake` may go out with a refusal.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(std::get<protocol::Bye>(messages[0]).reason, c.bye);
        // The close is queued along with the `bye`; without it the refused client would stay
        // connected.
        EXPECT_TRUE(closed);
        EXPECT_TRUE(desk.taken().empty());
        const std::lock_guard lock(made.session->mutex);
        // `video_wanted` and `welcomed` are both set by an accepted hello, so either being true
        // would mean the refusal came too late.
        EXPECT_FALSE(made.session->state.video_wanted);
        EXPECT_FALSE(made.session->state.welcomed);
        EXPECT_FALSE(world.log->contains("display list always=true"));
        // The hello offered "gamepad", so this shows that the refusal came before any pads were
        // opened.
        EXPECT_EQ(made.session->pads.value, nullptr);
    }
}

TEST_F(Handshake, AnotherWordBeforeHevcIsAccepted) {
    protocol::ClientHello hello = client_hello();
    // The host looks for its codec anywhere in the list, not just in first place.
    hello.codecs = {"av1", "hevc"};
    handle_hello(session(), hello);
    EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"welcome", "wake"}));
}

TEST_F(Handshake, WelcomeWakeAndDisplaysInOrderAfterTheFirstStream) {
    // Made before the hello is handled, because the log lines checked below are written during
    // that call.
    test::LogCapture logs;
    handle_hello(session(), client_hello({"quality", "displays"}, "linux"));

    // One hello asks the pipeline for exactly one build.
    EXPECT_EQ(desk->taken(), (std::vector<std::string>{"ticket 1 rebuild - -"}));
    const auto messages = sent();
    ASSERT_EQ(kinds(messages), (std::vector<std::string>{"welcome", "wake"}));
    const auto& welcome = std::get<protocol::HostWelcome>(messages[0]);
    EXPECT_EQ(welcome.protocol_version, 1);
    EXPECT_EQ(welcome.host_name, "Desk PC");
    EXPECT_EQ(welcome.input_mode, "inject");
    EXPECT_EQ(welcome.platform, "linux");  // the host says what it runs on
    EXPECT_EQ(welcome.stream.width, 1280);
    EXPECT_EQ(welcome.stream.generation, 1);
    const auto& wake = std::get<protocol::WakeInfo>(messages[1]);
    EXPECT_EQ(wake.mac, "02:00:00:00:00:01");
    EXPECT_EQ(wake.ipv4, "192.168.1.20");
    // The adapter's details were stored without a token, so the handshake took this one from the
    // options.
    EXPECT_EQ(wake.token, std::string(64, 'a'));
    // `displays` follows `wake`: the list is the display part's to queue, asked for right after.
    EXPECT_TRUE(world.log->contains("display list always=true"));
    EXPECT_TRUE(world.log->contains("cursor thread"));
    // The client did not offer "clipboard", so sharing stays off although the cursor thread has
    // started.
    EXPECT_FALSE(world.log->contains("clipboard thread"));

    EXPECT_TRUE(logs.has(
        "INFO session: hello from Laptop, protocol v1, viewport 1280x720 (window), platform linux, features "
        "[\"quality\", \"displays\"]"));
    // "linux" counts as a PC keyboard, so Ctrl and the Windows key are not swapped.
    EXPECT_TRUE(logs.has("INFO session: keys as sent (a PC keyboard)"));

    const std::lock_guard lock(session().mutex);
    // What the hello stored: the features and platform it named have become flags that the rest of
    // the session reads.
    const SessionState& state = session().state;
    EXPECT_EQ(state.client_name, "Laptop");
    EXPECT_EQ(state.client_viewport->width, 1280);
    EXPECT_TRUE(state.displays_offered);
    EXPECT_TRUE(state.desktop_client);
    EXPECT_TRUE(state.quality_offered);
    EXPECT_TRUE(state.video_wanted);
    EXPECT_TRUE(state.welcomed);
}

TEST_F(Handshake, ASecondHelloWelcomesAgainWithANewStreamButNoSecondWake) {
    // This first hello opens the pads that the second one, which no longer offers them, has to
    // give up.
    handle_hello(session(), client_hello({"displays", "gamepad"}));
    {
        const std::lock_guard lock(session().mutex);
        // These stand for what a client may have asked for between two hellos. All four must be
        // gone after the second.
        session().state.video_paused = true;
        session().state.hdr_asked = true;
        session().state.quality_bitrate = 2'000'000;
        session().state.region = protocol::Region{0, 0, 0.5, 0.5};
    }
    (void)sent();
    // Emptied so that the checks below speak for the second hello alone. The first one's "cursor
    // thread" would otherwise break the check that it is not started again.
    world.log->take();

    handle_hello(session(), client_hello({"displays"}));
    // The desk keeps its whole history, so the first hello's ticket is still listed before the new
    // one.
    EXPECT_EQ(desk->taken(), (std::vector<std::string>{"ticket 1 rebuild - -", "ticket 2 rebuild - -"}));
    const auto messages = sent();
    // The `wake` belongs to the first hello of a session and is not repeated.
    ASSERT_EQ(kinds(messages), (std::vector<std::string>{"welcome"}));
    EXPECT_EQ(std::get<protocol::HostWelcome>(messages[0]).stream.generation, 2);
    const auto events = world.log->events();
    // The first hello's pads are unplugged before the second hello opens none.
    EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& e) { return e.starts_with("pads unplugged"); }));
    EXPECT_TRUE(world.log->contains("display list always=true"));
    // The display list is asked for on each hello, while the cursor thread of the first one keeps
    // serving the session.
    EXPECT_FALSE(world.log->contains("cursor thread"));

    const std::lock_guard lock(session().mutex);
    const SessionState& state = session().state;
    // A new hello begins from a clean state: paused video, HDR, bitrate and region do not carry
    // over from before it.
    EXPECT_FALSE(state.video_paused);
    EXPECT_FALSE(state.hdr_asked);
    EXPECT_FALSE(state.quality_bitrate);
    EXPECT_FALSE(state.region);
    EXPECT_EQ(session().pads.value, nullptr);
}

TEST_F(Handshake, AStreamThatCannotStartEndsTheConnection) {
    // Called for its effect: the desk exists only once the session does, and the next line needs
    // it.
    session();
    desk->builds_fail = true;
    handle_hello(session(), client_hello({"displays"}));
    bool closed = false;
    const auto messages = sent(&closed);
    // The stream is asked for before `welcome` is queued, so a failed build leaves the `bye` as
    // the sole message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<protocol::Bye>(messages[0]).reason, "could not start the stream");
    EXPECT_TRUE(closed);
    const std::lock_guard lock(session().mutex);
    // Still false, so the rest of the session cannot take this client for a welcomed one.
    EXPECT_FALSE(session().state.welcomed);
}

TEST_F(Handshake, AClosedMailboxEndsTheConnectionToo) {
    // Closed before the hello, so the request itself is refused and no build is tried. The client
    // gets the same text as for a failed build.
    session().stream_switch.close_switch();
    handle_hello(session(), client_hello());
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<protocol::Bye>(messages[0]).reason, "could not start the stream");
}

TEST_F(Handshake, NoAdapterForWakeIsLoggedAndNothingSent) {
    // Has to come before the first `session()` call, which makes the record from the world as it
    // then is.
    world.wake.reset();
    test::LogCapture logs;
    handle_hello(session(), client_hello());
    EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"welcome"}));
    EXPECT_TRUE(logs.has(
        "INFO session: no network adapter with a default route and a hardware address; not sending `wake`"));
}

TEST_F(Handshake, KeyModeFollowsThePlatformHostKeysAndLiteralKeys) {
    struct Case {
        std::optional<std::string> platform;
        bool host_keys;
        bool literal_keys;
        bool swapped;
        const char* line;
        bool desktop_client;
    };
    // A client without a platform is treated as having an Apple keyboard but not as a desktop
    // client. Literal keys and "hostKeys" each turn the swap off for "macos", with different log
    // lines telling the two apart.
    const Case cases[] = {
        {"macos", false, false, true, "INFO session: keys from an Apple keyboard (Command is Ctrl)", true},
        {"macos", false, true, false, "INFO session: keys as sent (a PC keyboard)", true},
        {"macos", true, false, false, "INFO session: keys as sent (the client translates)", true},
        {std::nullopt, false, false, true, "INFO session: keys from an Apple keyboard (Command is Ctrl)", false},
        {"android", false, false, false, "INFO session: keys as sent (a PC keyboard)", false},
        {"windows", false, false, false, "INFO session: keys as sent (a PC keyboard)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform.value_or("no platform"));
        Runtime runtime{{.name = "test-hello", .workers = 1}};
        SessionWorld world;
        // Set before `record()`, since the session works from the options it is made with.
        world.options.literal_keys = c.literal_keys;
        NewHostSession made = world.record(runtime);
        TicketDesk desk(made.session);
        test::LogCapture logs;
        std::vector<std::string> features;
        if (c.host_keys) features.emplace_back("hostKeys");
        handle_hello(*made.session, client_hello(features, c.platform));
        EXPECT_TRUE(logs.has(c.line));
        {
            // The input state has a mutex of its own. The braces release it before the session's
            // is taken, so the two are not held together.
            const std::lock_guard lock(made.session->input->mutex);
            EXPECT_EQ(made.session->input->state.swap_ctrl_win, c.swapped);
        }
        const std::lock_guard lock(made.session->mutex);
        EXPECT_EQ(made.session->state.desktop_client, c.desktop_client);
    }
}

TEST_F(Handshake, TheClipboardThreadStartsOnlyWhenBothSidesShare) {
    struct Case {
        bool host_shares;
        bool client_offers;
        bool started;
    };
    // Of the four combinations, the one where neither side shares is left out; the two one-sided
    // rows show that both conditions are needed.
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        Runtime runtime{{.name = "test-hello", .workers = 1}};
        SessionWorld world;
        world.options.clipboard = c.host_shares;
        NewHostSession made = world.record(runtime);
        TicketDesk desk(made.session);
        std::vector<std::string> features;
        if (c.client_offers) features.emplace_back("clipboard");
        handle_hello(*made.session, client_hello(features));
        // The same hello again, to show that a repeat does not start a second thread.
        handle_hello(*made.session, client_hello(features));
        const auto events = world.log->events();
        // Exact counts are used because a mere check for presence would miss a thread started
        // twice.
        EXPECT_EQ(std::ranges::count(events, "clipboard thread"), c.started ? 1 : 0);
        EXPECT_EQ(std::ranges::count(events, "cursor thread"), 1);
    }
}

TEST_F(Handshake, PadsOpenOnlyForAClientThatOffersThem) {
    handle_hello(session(), client_hello({"gamepad"}));
    {
        // The pads have their own mutex, apart from the one for the session's state.
        const std::lock_guard lock(session().pads.mutex);
        EXPECT_NE(session().pads.value, nullptr);
    }
    // Now the host has no way to open pads. The first session is already made, so a second record
    // is needed for the change to count.
    world.services.open_gamepad_bus = nullptr;
    Runtime runtime{{.name = "test-hello", .workers = 1}};
    NewHostSession without = world.record(runtime);
    TicketDesk desk(without.session);
    handle_hello(*without.session, client_hello({"gamepad"}));
    EXPECT_EQ(without.session->pads.value, nullptr);
}

TEST_F(Handshake, ThePrivacyScreenCountsOnceAndLetsGoWhenAHelloNoLongerAsks) {
    // Logs just the requests for covers and the pokes; the other calls do nothing, so the log
    // shows how the hellos are balanced.
    class CoveringPrivacy final : public SessionPrivacy {
    public:
        explicit CoveringPrivacy(std::shared_ptr<testing::EventLog> log) : log_(std::move(log)) {}
        void add_live_session() override {}
        void remove_live_session() override {}
        void add_cover_request() override { log_->add("covers +1"); }
        void remove_cover_request() override { log_->add("covers -1"); }
        bool start_privacy_thread() override { return true; }
        void poke_covers(bool) override { log_->add("poke"); }
        std::uint32_t idle_minutes() override { return 0; }
        void privacy_session_ended(bool, bool, bool) override {}

    private:
        std::shared_ptr<testing::EventLog> log_;
    };
    // Put in place before the session is made, and given the world's log so that its entries mix
    // with the session's in order.
    world.services.privacy = std::make_shared<CoveringPrivacy>(world.log);
    handle_hello(session(), client_hello({"privacyScreen"}));
    // A repeat of the same wish must not add a second request, or the single release below would
    // leave the covers up.
    handle_hello(session(), client_hello({"privacyScreen"}));
    handle_hello(session(), client_hello({}));
    std::vector<std::string> privacy;
    for (const auto& event : world.log->events()) {
        if (event.starts_with("covers") || event == "poke") privacy.push_back(event);
    }
    // The first hello adds and pokes, the second does neither, and the third takes the request
    // back and pokes. The requests sum to zero.
    EXPECT_EQ(privacy, (std::vector<std::string>{"covers +1", "poke", "covers -1", "poke"}));
    const std::lock_guard lock(session().mutex);
    EXPECT_FALSE(session().state.covers);
}

TEST_F(Handshake, HdrIsOfferedUnderTheTestPatternOnlyWhenTheClientAsks) {
    // With the test pattern the answer does not depend on whether this machine's display can show
    // HDR.
    world.options.source = CaptureSource::TestPattern;
    handle_hello(session(), client_hello({"hdr"}));
    {
        const std::lock_guard lock(session().mutex);
        EXPECT_TRUE(session().state.hdr_offered);
    }
    // The second hello leaves "hdr" out, and the offer is judged anew each time, so the earlier
    // grant is withdrawn.
    handle_hello(session(), client_hello({}));
    const std::lock_guard lock(session().mutex);
    EXPECT_FALSE(session().state.hdr_offered);
}

TEST_F(Handshake, TheMoveOnlyModeIsNamedInWelcome) {
    world.options.input = InputMode::MoveOnly;
    handle_hello(session(), client_hello());
    const auto messages = sent();
    // Fatal, because the next line reads the first message and there may be none.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(std::get<protocol::HostWelcome>(messages[0]).input_mode, "move-only");
}

}  // namespace
}  // namespace corvane::host

// The handshake end to end: a client's hello over a real link session on loopback, answered by
// the host session with its real pipeline thread building the test pattern through libx265.

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "link/testing/session_pair.hpp"
#include "session/session_start.hpp"
#include "session/session_status.hpp"
#include "session_fakes.hpp"
#include "desktop/privacy_covers.hpp"
#include "desktop/session_lock.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::SessionWorld;

// Encoders that never start: no stream can be built.
class NoEncoders final : public platform::HevcEncoders {
public:
    // All three calls fail, so a stream cannot be built whichever way the pipeline looks for an
    // encoder.
    Status start() override { return fail("no media system here"); }
    Result<platform::EncoderActivations> list(platform::EncoderPass) override { return fail("no media system here"); }
    Result<platform::EncoderActivations> list_for_adapter(platform::AdapterLuid) override {
        return fail("no media system here");
    }
};

// Fixture with both ends of one link: the host end is given to a session by `start()`, and the
// test plays the client through `send()` and the reading helpers.
class HandshakeLink : public ::testing::Test {
protected:
    HandshakeLink() : pair_(runtime_, link::testing::SessionPairOptions{.relay = false, .leave_host_events = true}) {
        configure(world_);
    }

    // The test pattern at the client's small size, a wake adapter, and the real handshake,
    // settings, pipeline and display list; the session's other tasks stay inert.
    static void configure(SessionWorld& world) {
        world.options.name = "Desk PC";
        world.options.source = CaptureSource::TestPattern;
        world.options.wake_token = std::string(64, 'b');
        // The adapter's details carry no token. The `wake` a client receives has the one from the
        // options, so the handshake puts the two together.
        world.wake = protocol::WakeInfo{.mac = "02:00:00:00:00:02", .ipv4 = "10.0.0.2", .token = std::nullopt};
        const SessionHandlers real = default_session_handlers();
        SessionHandlers& handlers = world.services.handlers;
        handlers.hello = real.hello;
        handlers.viewport = real.viewport;
        handlers.video_paused = real.video_paused;
        handlers.switch_display = real.switch_display;
        handlers.pipeline_thread_main = real.pipeline_thread_main;
        handlers.send_display_list = real.send_display_list;
        handlers.drop_window_sized_display = real.drop_window_sized_display;
        handlers.send_stream_update = real.send_stream_update;
    }

    // A fatal failure here keeps the test body from running on a link that did not open.
    void SetUp() override { ASSERT_TRUE(pair_.open()); }

    std::shared_ptr<HostSession> start() {
        // The slot stays locked from before the session starts until it is stored, so whoever
        // takes this mutex finds either no session or the one just started in its place.
        const std::lock_guard lock(slot_->mutex);
        auto session = start_host_session(runtime_, pair_.host.session, world_.shared_options(),
                                          SessionSlotHandles{.session_slot = slot_, .own = own_},
                                          world_.shared_services());
        slot_->session = session;
        return session;
    }

    void send(const protocol::ControlMessage& message) {
        const std::string text = protocol::encode_control(message);
        // Waits until the send has finished, so messages sent one after another keep their order.
        const Status sent = runtime_.block_on(pair_.client.session->send_control(link::Bytes(text.begin(), text.end())));
        // An ASSERT in a helper leaves the helper alone; the test goes on and fails again at
        // whatever it expects next.
        ASSERT_TRUE(sent) << sent.error().chain_text();
    }

    // The next control message the client receives (video frames and datagrams are skipped);
    // none once the link ends or nothing comes within 30 s.
    std::optional<protocol::ControlMessage> next_message() {
        for (;;) {
            // The 30 s limit holds for each event, so a steady flow of video can keep this call
            // going for longer.
            auto event = runtime_.block_on(pair_.client.events->recv_for(30s));
            if (!event || !*event) return std::nullopt;
            if (auto* control = std::get_if<link::LinkEvent::Control>(&(*event)->value)) {
                auto decoded = protocol::decode_control(control->bytes);
                // A message that does not decode also gives none, which callers cannot tell from
                // the end of the link.
                if (!decoded) return std::nullopt;
                return std::move(*decoded);
            }
            if (std::holds_alternative<link::LinkEvent::Ended>((*event)->value)) return std::nullopt;
        }
    }

    // The kinds of the next `count` control messages.
    std::vector<std::string> next_kinds(std::size_t count, std::vector<protocol::ControlMessage>* kept = nullptr) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) {
            // When no message comes the list stays short, so the caller's comparison fails and
            // shows the kinds that did arrive.
            auto message = next_message();
            if (!message) break;
            out.emplace_back(protocol::control_kind_name(protocol::control_kind(*message)));
            // The kind is read before the message is moved away. `kept` grows in step with the
            // kinds, so a caller that has compared the list may index it.
            if (kept) kept->push_back(std::move(*message));
        }
        return out;
    }

    // Skips to the end of the client's link; its reason.
    std::optional<std::string> client_end() {
        for (;;) {
            auto event = runtime_.block_on(pair_.client.events->recv_for(30s));
            // None here means the link did not end in time; control messages met on the way are
            // dropped.
            if (!event || !*event) return std::nullopt;
            if (auto* ended = std::get_if<link::LinkEvent::Ended>(&(*event)->value)) return ended->reason;
        }
    }

    // A hello that passes every check. The refusal test changes the fields it needs, so a new
    // required field belongs here.
    static protocol::ClientHello hello(std::vector<std::string> features) {
        protocol::ClientHello hello;
        hello.protocol_version = 1;
        hello.device_name = "Laptop";
        hello.viewport = protocol::Viewport{.width = 320, .height = 180, .scale = 1.0, .layout = "window"};
        hello.codecs = {"hevc"};
        hello.features = std::move(features);
        hello.platform = "windows";
        return hello;
    }

    // First of the members because `pair_` is built from it. Members go in reverse order, so the
    // runtime outlives the link and the sessions.
    Runtime runtime_{{.name = "test-handshake", .workers = 2}};
    link::testing::SessionPair pair_;
    SessionWorld world_;
    // The slot `start()` locks and fills. `own_` is a separate one that the fixture leaves empty.
    std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
    std::shared_ptr<SessionSlot> own_ = std::make_shared<SessionSlot>();
};

TEST_F(HandshakeLink, WelcomeWakeAndDisplaysInOrderThenAgainWithoutWake) {
    auto session = start();
    ASSERT_TRUE(session);
    send(hello({"displays", "quality"}));

    std::vector<protocol::ControlMessage> first;
    // Fatal on purpose: the lines below index `first` and would read past its end if a message
    // were missing.
    ASSERT_EQ(next_kinds(3, &first), (std::vector<std::string>{"welcome", "wake", "displays"}));
    const auto& welcome = std::get<protocol::HostWelcome>(first[0]);
    EXPECT_EQ(welcome.host_name, "Desk PC");
    // The hello named "windows", so this value is the host's own platform and no echo of the
    // client's.
    EXPECT_EQ(welcome.platform, "linux");
    EXPECT_EQ(welcome.input_mode, "inject");
    EXPECT_EQ(welcome.stream.codec, "hevc");
    EXPECT_EQ(welcome.stream.source, "test-pattern");
    // The size comes from the hello's 320x180 viewport, since the test pattern has no display to
    // take one from.
    EXPECT_EQ(welcome.stream.width, 320);
    EXPECT_EQ(welcome.stream.height, 180);
    EXPECT_EQ(welcome.stream.generation, 1);
    const auto& wake = std::get<protocol::WakeInfo>(first[1]);
    EXPECT_EQ(wake.mac, "02:00:00:00:00:02");
    EXPECT_EQ(wake.token, std::string(64, 'b'));
    const auto& displays = std::get<protocol::DisplayList>(first[2]);
    ASSERT_EQ(displays.displays.size(), 1u);
    EXPECT_EQ(displays.displays[0].id, 1u);

    send(hello({"displays"}));
    std::vector<protocol::ControlMessage> second;
    // The second hello gets no `wake` although the adapter and the token are still there: it is
    // sent once in a session.
    ASSERT_EQ(next_kinds(2, &second), (std::vector<std::string>{"welcome", "displays"}));
    // Another hello means another stream, so the generation goes from 1 to 2 on the same link.
    EXPECT_EQ(std::get<protocol::HostWelcome>(second[0]).stream.generation, 2);

    // The session answers the next message right away: no `wake` was left behind.
    send(protocol::ClockPing{.id = 3, .client_time = 5});
    EXPECT_EQ(next_kinds(1), (std::vector<std::string>{"pong"}));
    // The line joins what both sides gave: the name and size from the hello, the source from the
    // host's options.
    EXPECT_EQ(session_status_line(*session), "Laptop: 320x180 test-pattern on display 1");

    send(protocol::Bye{.reason = "done"});
    EXPECT_TRUE(client_end());
    // The client seeing its link end does not show that the host's session is done, so the test
    // waits for that separately.
    EXPECT_TRUE(world_.privacy->wait_for_end());
}

TEST_F(HandshakeLink, EachRefusalEndsTheConnectionWithItsBye) {
    struct Case {
        const char* what;
        std::int64_t version;
        std::vector<std::string> codecs;
        bool no_encoders;
        const char* bye;
    };
    // The second row offers "HEVC" in capitals to show that codec words are compared by case. The
    // third passes both checks and fails later, when the stream is built.
    const Case cases[] = {
        {"another version", 2, {"hevc"}, false, "protocol version 2 not supported (host speaks 1)"},
        {"no HEVC", 1, {"HEVC", "h264"}, false, "client does not decode HEVC"},
        {"no stream", 1, {"hevc"}, true, "could not start the stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal ends the connection, so each row needs its own runtime, link and world. They
        // hide the fixture's members of similar use.
        Runtime runtime{{.name = "test-handshake", .workers = 2}};
        link::testing::SessionPair pair(runtime, link::testing::SessionPairOptions{.relay = false, .leave_host_events = true});
        ASSERT_TRUE(pair.open());
        SessionWorld world;
        configure(world);
        // Put in before the session starts, because the services are handed over at that point.
        if (c.no_encoders) world.services.hevc_encoders = std::make_shared<NoEncoders>();
        auto slot = std::make_shared<SessionSlot>();
        // Declared outside the braces so that the session outlives the lock, which covers only the
        // start and the slot.
        std::shared_ptr<HostSession> session;
        {
            const std::lock_guard lock(slot->mutex);
            session = start_host_session(runtime, pair.host.session, world.shared_options(),
                                         SessionSlotHandles{.session_slot = slot}, world.shared_services());
            slot->session = session;
        }
        ASSERT_TRUE(session);
        protocol::ClientHello refused = hello({"displays"});
        refused.protocol_version = c.version;
        refused.codecs = c.codecs;
        const std::string text = protocol::encode_control(refused);
        ASSERT_TRUE(runtime.block_on(pair.client.session->send_control(link::Bytes(text.begin(), text.end()))));

        std::optional<protocol::ControlMessage> answer;
        for (;;) {
            // Other events may come before the answer, so the loop passes over them until the
            // first control message.
            auto event = runtime.block_on(pair.client.events->recv_for(30s));
            ASSERT_TRUE(event && *event);
            if (auto* control = std::get_if<link::LinkEvent::Control>(&(*event)->value)) {
                answer = protocol::decode_control(control->bytes).value();
                break;
            }
        }
        // The kind is checked first because `std::get` on another alternative would throw and hide
        // which row failed.
        ASSERT_TRUE(std::holds_alternative<protocol::Bye>(*answer));
        EXPECT_EQ(std::get<protocol::Bye>(*answer).reason, c.bye);
        for (;;) {
            auto event = runtime.block_on(pair.client.events->recv_for(30s));
            ASSERT_TRUE(event && *event);
            // Reading on to the end of the link catches a late `welcome` or `displays`, which a
            // check of the first answer would miss.
            ASSERT_FALSE(std::holds_alternative<link::LinkEvent::Control>((*event)->value))
                << "a refused hello is answered by its bye alone";
            if (std::holds_alternative<link::LinkEvent::Ended>((*event)->value)) break;
        }
        EXPECT_TRUE(world.privacy->wait_for_end());
    }
}

// The privacy and the controllers of the services `corvane run` builds for its sessions: the
// desktop's own covers, idle limit, session count and lock, and its controller slots.
TEST_F(HandshakeLink, TheProgramsOwnPrivacyCountsTheSessionCoversNothingHereAndLocksAfterIt) {
    // Made before the session so that the warnings logged while it starts and ends are captured.
    test::LogCapture log;
    const SessionServices program = default_session_services();
    world_.services.privacy = program.privacy;
    world_.services.open_gamepad_bus = program.open_gamepad_bus;
    // These settings are reached through a free function and outlive the session. The last line of
    // the test puts the defaults back so that later tests do not inherit the lock.
    privacy_covers().apply_privacy_settings({.cover_screens = false, .lock_when_ended = true, .idle_minutes = 1});
    EXPECT_EQ(program.privacy->idle_minutes(), 1u);

    auto session = start();
    ASSERT_TRUE(session);
    // The session is counted from its start, before any hello has been sent.
    EXPECT_EQ(privacy_covers().live_sessions(), 1);
    send(hello({"displays", "gamepad", "pen", "privacyScreen"}));
    const auto welcome = next_message();
    ASSERT_TRUE(welcome && std::holds_alternative<protocol::HostWelcome>(*welcome));
    // This host has neither a way to cover its screens nor a way to make pads or pens.
    EXPECT_EQ(std::get<protocol::HostWelcome>(*welcome).features, (std::vector<std::string>{"displays"}));
    // "privacyScreen" was offered but not granted, so the hello must not leave a request for
    // covers behind.
    EXPECT_EQ(privacy_covers().covers_wanted(), 0);

    send(protocol::Bye{.reason = "done"});
    EXPECT_TRUE(client_end());
    const auto logged = [&](std::string_view start) {
        // The lines are fetched again on each call, so a check sees what was logged up to then.
        // Only the start is compared, since the system's reason follows it.
        const auto lines = log.targeted_lines();
        return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(start); });
    };
    // The lock comes 1.5 s after the end, and this X display cannot lock: a warning, and the
    // problem for the control pipe.
    const auto deadline = Clock::now() + 20s;
    while (!current_privacy_problem() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The problem can show up while the thread that reported it is still running. Waiting for it
    // lets its warning reach the log before the checks below.
    session_lock().wait_for_lock_threads();
    EXPECT_TRUE(current_privacy_problem().value_or("").starts_with("Could not lock this PC at "));
    EXPECT_TRUE(logged("WARN corvane::privacy: privacy: could not lock this PC: "))
        << fmt::format("{}", fmt::join(log.targeted_lines(), "\n"));
    EXPECT_TRUE(logged("WARN corvane::privacy: privacy: this PC cannot leave a window out of the picture (the X server "
                       "puts every window it shows into the picture the host sends); the screens are not covered"));
    // The count is back where it was before `start()`, so the ended session left no share in the
    // desktop's covers.
    EXPECT_EQ(privacy_covers().live_sessions(), 0);
    privacy_covers().apply_privacy_settings({});
}

}  // namespace
}  // namespace corvane::host

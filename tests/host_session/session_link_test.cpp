// A host session over a real link session on loopback, the test playing the client.

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "support/log_capture.hpp"
#include "session/control_writer.hpp"
#include "session/session_output.hpp"
#include "session/session_start.hpp"
#include "session_fakes.hpp"
#include "link/testing/session_pair.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::SessionWorld;

// The test thread drives the client end of the pair while a session runs on the host end. A test
// starts the session, sends messages, reads the answers, and waits with the world's wait_for_end
// before it checks what the end left behind.
class SessionLinkTest : public ::testing::Test {
protected:
    // leave_host_events keeps the host's events in the pair, so that start_host_session can take
    // them.
    SessionLinkTest() : pair_(runtime_, link::testing::SessionPairOptions{.relay = false, .leave_host_events = true}) {}

    void SetUp() override { ASSERT_TRUE(pair_.open()); }

    std::shared_ptr<HostSession> start(SessionWorld& world, bool dry_run = false) {
        // Held across the start and both assignments, so code that takes this mutex while the
        // session ends cannot find the slot before the session is in it. slot_ is the shared place
        // that a newer session may take over; own_ stands for this session alone.
        const std::lock_guard lock(slot_->mutex);
        auto session = start_host_session(runtime_, pair_.host.session, world.shared_options(),
                                          SessionSlotHandles{.session_slot = slot_, .own = own_, .dry_run = dry_run},
                                          world.shared_services());
        if (!session) return session;
        {
            const std::lock_guard own_lock(own_->mutex);
            own_->session = session;
        }
        slot_->session = session;
        return session;
    }

    // The client sends one control message.
    void send(const protocol::ControlMessage& message) {
        const std::string text = protocol::encode_control(message);
        const Status sent = runtime_.block_on(pair_.client.session->send_control(link::Bytes(text.begin(), text.end())));
        ASSERT_TRUE(sent) << sent.error().chain_text();
    }

    // The client's next event, at most 20 s away.
    std::optional<link::LinkEvent> next_event() {
        auto& events = *pair_.client.events;
        auto event = runtime_.block_on(events.recv_for(20s));
        if (!event) return std::nullopt;
        return std::move(*event);
    }

    // The next control message the client receives.
    std::optional<protocol::ControlMessage> next_message() {
        // Skips events other than control messages. The 20 s limit starts anew with each event; a
        // timeout, undecodable bytes and the end of the link all give nullopt. An Ended event read
        // here is used up, so client_end would then miss it.
        for (;;) {
            auto event = next_event();
            if (!event) return std::nullopt;
            if (auto* control = std::get_if<link::LinkEvent::Control>(&event->value)) {
                auto decoded = protocol::decode_control(control->bytes);
                if (!decoded) return std::nullopt;
                return std::move(*decoded);
            }
            if (std::holds_alternative<link::LinkEvent::Ended>(event->value)) return std::nullopt;
        }
    }

    // Waits for the client's end of the link, skipping what comes before it.
    std::optional<std::string> client_end() {
        // Control messages on the way are dropped, so a test must read the ones it needs first. An
        // empty result means that no event came within the limit.
        for (;;) {
            auto event = next_event();
            if (!event) return std::nullopt;
            if (auto* ended = std::get_if<link::LinkEvent::Ended>(&event->value)) return ended->reason;
        }
    }

    // Must stay above pair_, which is built on it and has to be destroyed first. The name begins
    // the thread names that tests compare, as in "test-session-blocking".
    Runtime runtime_{{.name = "test-session", .workers = 2}};
    link::testing::SessionPair pair_;
    std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
    std::shared_ptr<SessionSlot> own_ = std::make_shared<SessionSlot>();
};

std::size_t index_of(const std::vector<std::string>& lines, std::string_view line) {
    // A missing line gives lines.size(), so an index below the size proves that the line is there.
    return static_cast<std::size_t>(std::ranges::find(lines, std::string(line)) - lines.begin());
}

TEST_F(SessionLinkTest, StartsAnswersPingsAndEndsOnTheClientsBye) {
    test::LogCapture recorder;
    SessionWorld world;
    auto session = start(world);
    ASSERT_TRUE(session);

    // The counts, the nudge and the pipeline thread.
    EXPECT_EQ(world.keep_awake.awake_session_count.load(), 1);
    EXPECT_EQ(world.privacy->live_sessions.load(), 1);
    // The pipeline has its own thread and may log its start only after start has returned, hence a
    // wait instead of a single look.
    EXPECT_TRUE(world.log->wait_for("pipeline started on corvane-pipeline"));
    // Input is sent from its own thread; without the flush, take could run before the nudge
    // arrives.
    testing::flush(*session->input);
    const auto batches = world.input_system->take();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].records.size(), 1u);
    EXPECT_EQ(batches[0].records[0],
              platform::InputRecord(platform::MouseInput{.dx = 0, .dy = 0, .mouse_data = 0, .flags = 0x1}));
    EXPECT_EQ(batches[0].thread, "corvane-input");

    // The link's events were taken: a second start makes nothing and says nothing. (The running
    // session may log its link's path meanwhile.)
    {
        const auto others = [&recorder] {
            std::vector<std::string> lines = recorder.targeted_lines();
            std::erase_if(lines, [](const std::string& line) {
                return line.starts_with("INFO corvane::session: session: path ");
            });
            return lines;
        };
        const std::vector<std::string> lines_before = others();
        const std::lock_guard lock(slot_->mutex);
        EXPECT_FALSE(start_host_session(runtime_, pair_.host.session, world.shared_options(), SessionSlotHandles{},
                                        world.shared_services()));
        EXPECT_EQ(others(), lines_before);
    }

    // Host and client share this machine's clock, so the host's time must lie between two readings
    // taken around the exchange. The client's own time comes back unchanged.
    const std::int64_t before = static_cast<std::int64_t>(protocol::unix_time_micros());
    send(protocol::ClockPing{.id = 7, .client_time = 1'234'567});
    const auto pong = next_message();
    const std::int64_t after = static_cast<std::int64_t>(protocol::unix_time_micros());
    ASSERT_TRUE(pong && std::holds_alternative<protocol::ClockPong>(*pong));
    const auto& answer = std::get<protocol::ClockPong>(*pong);
    EXPECT_EQ(answer.id, 7u);
    EXPECT_EQ(answer.client_time, 1'234'567);
    EXPECT_GE(answer.host_time, before);
    EXPECT_LE(answer.host_time, after);

    send(protocol::Bye{.reason = "done here"});
    EXPECT_EQ(client_end(), "closed_by_peer");
    // The client can see the link close while the host is still winding down, so the checks below
    // have to wait for the end sequence.
    ASSERT_TRUE(world.privacy->wait_for_end());

    const auto lines = recorder.targeted_lines();
    const std::size_t connected = index_of(lines, "INFO corvane::session: session: client device connected");
    const std::size_t bye = index_of(lines, "INFO corvane::session: session: client said bye (done here)");
    const std::size_t closed = index_of(lines, "INFO corvane::session: session: closed (closed)");
    const std::size_t ended = index_of(lines, "INFO corvane::session: session: ended");
    // The chain also proves that all four lines exist: a missing one has the index lines.size(),
    // which fails the comparison with its successor.
    EXPECT_LT(connected, bye);
    EXPECT_LT(bye, closed);
    EXPECT_LT(closed, ended);
    EXPECT_LT(ended, lines.size());

    EXPECT_EQ(world.keep_awake.awake_session_count.load(), 0);
    EXPECT_EQ(world.privacy->live_sessions.load(), 0);
    EXPECT_EQ(world.privacy->covers_wanted.load(), 0);
    EXPECT_TRUE(world.log->contains("privacy ended dry_run=false covers=false last=true"));
    // The end clears the session from both slots. The test's own pointer keeps the record alive,
    // so its state can still be read.
    EXPECT_FALSE(slot_->session);
    EXPECT_FALSE(own_->session);
    EXPECT_TRUE(session->state.ended);
}

TEST_F(SessionLinkTest, EndsInOrderAndReturnsEveryCountToZero) {
    SessionWorld world;
    world.driver = VirtualDisplayDriver{.instance_id = "ROOT\\DISPLAY\\0000", .folder = "vdd"};
    // The pads' silence check runs on a timer of its own, no part of the end's order; a slow
    // machine would fit one in while the session ends.
    world.services.times.gamepad_tick = std::chrono::hours(1);
    int wakes = 0;
    // Called at the start, which makes wakes 1, and again when the session gives up its count,
    // which adds the "awake" line to the order expected below.
    world.keep_awake.set_keep_awake_sender([&wakes, log = world.log] {
        ++wakes;
        log->add("awake");
    });
    auto session = start(world);
    ASSERT_TRUE(session);
    EXPECT_EQ(wakes, 1);
    // Needed before the log is emptied below: a late "pipeline started" line would otherwise land
    // among the lines of the end.
    ASSERT_TRUE(world.log->wait_for("pipeline started on corvane-pipeline"));

    // What the session's other half would have set up meanwhile.
    {
        const std::lock_guard lock(session->pads.mutex);
        session->pads.value = std::make_unique<testing::RecordingPads>(world.log);
    }
    {
        const std::lock_guard lock(session->mutex);
        SessionState& state = session->state;
        state.welcomed = true;
        state.covers = true;
        state.window_sized_display = WindowSizedDisplay{.width = 1280, .height = 800, .display_id = 9};
        // The session gets the only shared_ptr to the encoder, so dropping the stream runs its
        // destructor and logs "encoder released". A default std::thread stands for no thread, so
        // there is none to join.
        state.stream.reset(new RunningStream{
            .encoder = std::make_shared<testing::RecordingEncoder>(world.log),
            .capture = CaptureHandle(std::make_shared<CaptureShared>(), "display", std::thread()),
        });
    }
    // Matches the covers flag set by hand above. Without it, the removal at the end would bring
    // the count to -1 instead of 0.
    world.privacy->add_cover_request();
    send(protocol::KeyEvent{.usage = 4, .down = true, .modifiers = 0});  // 'a' pressed and held
    send(protocol::ClockPing{.id = 1, .client_time = 0});
    ASSERT_TRUE(next_message());  // the key was handled before the ping
    testing::flush(*session->input);
    // Empties the recorded input and then the log, so that only what the end does is left to
    // compare.
    world.input_system->take();
    world.log->take();

    pair_.client.session->close_session();
    ASSERT_TRUE(world.privacy->wait_for_end());

    // The pipeline stops first, the pads are unplugged before they are destroyed, and the encoder
    // goes after both. The whole log is compared, so an extra line fails as well as a missing one.
    // The privacy line has to come last because it releases the waiting test; a step after it
    // would race with the checks.
    const std::vector<std::string> expected = {
        "pipeline ended",
        "pads unplugged on test-session-blocking",
        "pads dropped",
        "virtual display off on test-session-blocking",
        "encoder released",
        "awake",
        "live -1",
        "poke",
        "covers -1",
        "poke",
        "privacy ended dry_run=false covers=true last=true",
    };
    EXPECT_EQ(world.log->events(), expected);
    EXPECT_EQ(world.keep_awake.awake_session_count.load(), 0);
    EXPECT_EQ(world.privacy->live_sessions.load(), 0);
    EXPECT_EQ(world.privacy->covers_wanted.load(), 0);

    // The held key was let go.
    testing::flush(*session->input);
    const auto batches = world.input_system->take();
    ASSERT_FALSE(batches.empty());
    const auto& release = std::get<platform::KeyboardInput>(batches.back().records.back());
    EXPECT_NE(release.flags & platform::KeyboardInput::kKeyUp, 0u);

    const std::lock_guard lock(session->mutex);
    EXPECT_FALSE(session->state.stream);
    EXPECT_FALSE(session->state.window_sized_display);
    EXPECT_FALSE(session->state.covers);
}

// A dry run is set in two places: the world's mode goes into the host options, while the flag
// given to start goes into the slot handles. Both are set here.
TEST_F(SessionLinkTest, InDryRunSendsNoNudgeAndLeavesANewerSessionInTheSlot) {
    test::LogCapture recorder;
    SessionWorld world(InputMode::DryRun);
    auto session = start(world, true);
    ASSERT_TRUE(session);
    testing::flush(*session->input);
    EXPECT_TRUE(world.input_system->take().empty());

    // A newer session took the slot meanwhile.
    auto newer = world.record(runtime_).session;
    {
        const std::lock_guard lock(slot_->mutex);
        // The ending session finds another one in the slot, leaves it there and reports
        // last=false. In the tests where the slot still holds the ending session, the report says
        // last=true.
        slot_->session = newer;
    }
    send(protocol::Bye{.reason = "leaving"});
    EXPECT_TRUE(client_end());
    ASSERT_TRUE(world.privacy->wait_for_end());
    EXPECT_TRUE(world.log->contains("privacy ended dry_run=true covers=false last=false"));
    EXPECT_EQ(slot_->session, newer);
    EXPECT_FALSE(own_->session);
}

TEST_F(SessionLinkTest, ThePathIsLogged) {
    test::LogCapture recorder;
    SessionWorld world;
    auto session = start(world);
    ASSERT_TRUE(session);
    ASSERT_TRUE(pair_.host.path_cell);
    pair_.host.path_cell->send(link::PathKind::DirectLocal);
    // Keeps the link open for a full round trip after the path was sent, before the test closes
    // it.
    send(protocol::ClockPing{.id = 2, .client_time = 0});
    ASSERT_TRUE(next_message());
    pair_.client.session->close_session();
    ASSERT_TRUE(world.privacy->wait_for_end());
    const auto lines = recorder.targeted_lines();
    EXPECT_LT(index_of(lines, "INFO corvane::session: session: path direct (LAN)"), lines.size());
}

TEST_F(SessionLinkTest, AClientThatReadsNothingIsEndedInsteadOfTheHostKeepingEveryAnswer) {
    test::LogCapture recorder;
    SessionWorld world;
    auto session = start(world);
    ASSERT_TRUE(session);
    const std::size_t most_items = session->control_load->limits.items;
    const std::size_t most_bytes = session->control_load->limits.bytes;

    // Pings as fast as the link takes them; the client's events are not read meanwhile, so it
    // stops reading its control stream once they pile up, and every pong stays at the host.
    auto flood = [](std::shared_ptr<link::LinkSession> client) -> asio::awaitable<std::size_t> {
        std::size_t sent = 0;
        // The bound only stops the test from running on if the host keeps taking pings. The
        // expected way out is a failed send_control once the host has ended the link.
        for (std::uint32_t id = 0; id < 400'000; ++id) {
            const std::string text = protocol::encode_control(protocol::ClockPing{.id = id, .client_time = id});
            const Status written = co_await client->send_control(link::Bytes(text.begin(), text.end()));
            if (!written) break;
            ++sent;
        }
        co_return sent;
    };
    const std::size_t sent = runtime_.block_on(flood(pair_.client.session));
    EXPECT_LT(sent, 400'000u) << "the host kept taking pings";
    EXPECT_TRUE(client_end());
    ASSERT_TRUE(world.privacy->wait_for_end());

    EXPECT_LE(session->control_load->items.load(), most_items);
    EXPECT_LE(session->control_load->bytes.load(), most_bytes);
    const auto lines = recorder.targeted_lines();
    // The text in the brackets can vary, so only the start and the end of the line are matched,
    // and exactly one such line is allowed.
    const auto warned = std::ranges::count_if(lines, [](const std::string& line) {
        return line.starts_with("WARN corvane::session: session: the client reads nothing of what the host sends (") &&
               line.ends_with("); ending the session");
    });
    EXPECT_EQ(warned, 1);
    EXPECT_LT(index_of(lines, "INFO corvane::session: session: ended"), lines.size());
}

// The control writer alone, over the link: frames up to the limit go out in order, a larger one
// does not (logged once per kind), the close marker closes after the bye.
class SessionLinkWriterTest : public SessionLinkTest {
protected:
    // The base SetUp runs first because the writer needs the open link. No session is started
    // here, so the writer has the host's end to itself.
    void SetUp() override {
        SessionLinkTest::SetUp();
        auto [tx, rx] = unbounded_channel<ControlQueueItem>();
        queue_.emplace(std::move(tx));
        writer_ = runtime_.spawn(
            session_control_writer(std::move(rx), pair_.host.session, 20ms, std::make_shared<ControlQueueLoad>()),
            "writer");
    }

    // Puts bytes straight into the queue without encoding a message. The size counts both quotes
    // and must be at least 2: size 5 with 'e' gives three of them between quotes. The kind is not
    // part of the bytes; the writer uses it in its refusal line.
    void queue_message(protocol::ControlKind kind, std::size_t size, char fill) {
        // A JSON string of that many bytes, quotes included.
        std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(fill));
        bytes.front() = '"';
        bytes.back() = '"';
        queue_->try_send(ControlQueueItem{ControlQueueItem::Message{.kind = kind, .bytes = std::move(bytes)}});
    }

    // Works like next_message but returns the raw bytes, since the filler strings are not control
    // messages.
    std::optional<link::Bytes> next_control() {
        for (;;) {
            auto event = next_event();
            if (!event) return std::nullopt;
            if (auto* control = std::get_if<link::LinkEvent::Control>(&event->value)) return control->bytes;
            if (std::holds_alternative<link::LinkEvent::Ended>(event->value)) return std::nullopt;
        }
    }

    // An optional, so that a test can drop the sending end and let the writer run out.
    std::optional<Sender<ControlQueueItem>> queue_;
    TaskHandle writer_;
};

TEST_F(SessionLinkWriterTest, SendsUpToOneMebibyteAndRefusesMoreWithOneLineAKind) {
    test::LogCapture recorder;
    // Exactly 1048576 bytes still goes out. The next two are over the limit and of the same kind,
    // so only the first of them, with 1048577 bytes, is logged. The fourth is of another kind and
    // gets a line of its own.
    queue_message(protocol::ControlKind::Windows, kMaxControlMessage, 'a');
    queue_message(protocol::ControlKind::Windows, kMaxControlMessage + 1, 'b');
    queue_message(protocol::ControlKind::Windows, kMaxControlMessage + 2, 'c');
    queue_message(protocol::ControlKind::DisplayPreview, kMaxControlMessage + 1, 'd');
    queue_message(protocol::ControlKind::Stats, 5, 'e');

    const auto first = next_control();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), kMaxControlMessage);
    EXPECT_EQ((*first)[1], 'a');
    // The small message arrives second, so the three large ones put nothing on the link and did
    // not stop the writer. Since the queue is handled in order, its arrival also means that the
    // refusal lines are complete.
    const auto second = next_control();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (link::Bytes{'"', 'e', 'e', 'e', '"'}));

    std::vector<std::string> refusals;
    for (const auto& line : recorder.targeted_lines()) {
        if (line.find("was not sent") != std::string::npos) refusals.push_back(line);
    }
    const std::vector<std::string> expected = {
        "WARN corvane::session: session: a windows message of 1048577 bytes was not sent: a control message is at "
        "most 1048576 bytes",
        "WARN corvane::session: session: a displayPreview message of 1048577 bytes was not sent: a control message "
        "is at most 1048576 bytes",
    };
    EXPECT_EQ(refusals, expected);
}

TEST_F(SessionLinkWriterTest, ClosesAfterTheByeAndGoesOnUntilTheQueueEnds) {
    SessionWorld world;
    NewHostSession made = world.record(runtime_);
    // The session's own queue feeds a second writer; its bye and close marker go out through it.
    writer_.abort();
    auto second = runtime_.spawn(session_control_writer(std::move(made.queues.control), pair_.host.session, 20ms,
                                                        made.session->control_load),
                                 "session writer");
    send_bye_and_close(*made.session, "the host ended the session");
    queue_control_message(*made.session, protocol::Keyframe{});  // after the marker: written into a closed link

    const auto bye = next_message();
    ASSERT_TRUE(bye && std::holds_alternative<protocol::Bye>(*bye));
    EXPECT_EQ(std::get<protocol::Bye>(*bye).reason, "the host ended the session");
    EXPECT_EQ(client_end(), "closed_by_peer");

    // The close marker ends the link but not the writer, which goes on taking items from the
    // queue, such as the keyframe, until no sender is left.
    EXPECT_FALSE(second.is_finished());
    made.session.reset();  // the last sending end
    EXPECT_EQ(runtime_.block_on(second.join()), TaskEnd::Returned);
}

TEST_F(SessionLinkWriterTest, WritesWhatIsQueuedBeforeItsLastSenderWentAndThenEnds) {
    queue_message(protocol::ControlKind::Stats, 3, 'x');
    queue_message(protocol::ControlKind::Stats, 4, 'y');
    // Drops the only sender while messages may still be queued. The channel hands out what it
    // holds before it reports its end, so the writer sends both and then returns.
    queue_.reset();
    EXPECT_EQ(runtime_.block_on(writer_.join()), TaskEnd::Returned);
    // Read only after the writer has ended, as the client's events keep what arrived. Size 3
    // leaves one fill character between the quotes, size 4 leaves two.
    EXPECT_EQ(next_control(), (link::Bytes{'"', 'x', '"'}));
    EXPECT_EQ(next_control(), (link::Bytes{'"', 'y', 'y', '"'}));
}

}  // namespace
}  // namespace corvane::host

// The session's datagrams: sound, absolute pointer sequences, pen batches and pads, the switch
// timing's pointer bookkeeping and report, and the pad and pen ticks.

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/datagram.hpp"
#include "desktop/pen_injection.hpp"
#include "linux/synthetic_pen_linux.hpp"
#include "session/session_datagrams.hpp"
#include "session_fakes.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using protocol::InputDatagram;
using testing::SessionWorld;

// Holds one recorded session that handle_datagram() can be driven against directly. Each test
// starts with the session welcomed, no input stamped and an empty log, so a test that needs
// another starting point has to change it itself.
class DatagramSession : public ::testing::Test {
protected:
    DatagramSession() : made_(world_.record(runtime_)) {
        session().state.welcomed = true;
        // The epoch stands for "no input yet": input_stamped() only compares against it. A test
        // that checks the stamp more than once has to put the epoch back in between.
        session().last_input.value = Clock::time_point{};
        // Throws away whatever was logged while the session was made, so the first take() in a
        // test returns that test's events alone.
        world_.log->take();
    }

    HostSession& session() { return *made_.session; }

    void receive(const std::vector<std::uint8_t>& bytes) { handle_datagram(session(), bytes); }

    bool input_stamped() const { return made_.session->last_input.value != Clock::time_point{}; }

    // The absolute moves handed to the system since the last call, as (x, y).
    std::vector<std::pair<std::int32_t, std::int32_t>> absolute_moves() {
        // The flush comes before take(), so that moves still queued in the session's input are
        // counted as well.
        testing::flush(*session().input);
        std::vector<std::pair<std::int32_t, std::int32_t>> moves;
        for (const auto& batch : world_.input_system->take()) {
            for (const auto& record : batch.records) {
                const auto* mouse = std::get_if<platform::MouseInput>(&record);
                // Other records, relative mouse moves among them, are skipped: an empty result
                // means no absolute move, not that nothing was injected.
                if (mouse && (mouse->flags & platform::MouseInput::kAbsolute) != 0) moves.emplace_back(mouse->dx, mouse->dy);
            }
        }
        return moves;
    }

    // The order of these members matters: made_ is built from runtime_ and world_, and is
    // destroyed before them because members go in reverse order.
    Runtime runtime_{{.name = "test-datagrams", .workers = 1}};
    SessionWorld world_;
    NewHostSession made_;
};

// A sound datagram as the wire has it: code, big-endian sequence, channels, the packet.
std::vector<std::uint8_t> sound(std::uint8_t code, std::uint8_t channels, std::size_t payload) {
    std::vector<std::uint8_t> bytes = {code, 0x01, 0x02, channels};
    // Four header bytes come before the packet, so a payload of 1000 makes a datagram of 1004
    // bytes, and a payload of 0 leaves the bare header.
    bytes.resize(4 + payload, 0x5a);
    return bytes;
}

TEST_F(DatagramSession, SoundGoesToThePlaybackWhenWellFormed) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool playback;
        std::vector<std::string> events;
    };
    // The cases pin the limits from both sides: 1 to 1000 packet bytes, and one or two channels.
    // Code 17 is not filtered here, it reaches the playback with its code unchanged.
    const Case cases[] = {
        {"the largest microphone packet", sound(5, 1, 1000), true, {"microphone 5 channels 1 bytes 1000"}},
        {"the smallest, in stereo", sound(5, 2, 1), true, {"microphone 5 channels 2 bytes 1"}},
        {"host sound from a client, left to the playback", sound(17, 2, 10), true, {"microphone 17 channels 2 bytes 10"}},
        {"a packet one byte too long", sound(5, 1, 1001), true, {}},
        {"no channels", sound(5, 0, 10), true, {}},
        {"three channels", sound(5, 3, 10), true, {}},
        {"an empty packet", sound(5, 1, 0), true, {}},
        {"before the microphone was turned on", sound(5, 1, 10), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner scope gives the lock back before receive(), so the handler doesn't run
            // while the test holds the session's mutex.
            const std::lock_guard lock(session().mutex);
            if (c.playback) {
                session().state.microphone_playback.emplace();
            } else {
                session().state.microphone_playback.reset();
            }
        }
        receive(c.bytes);
        EXPECT_EQ(world_.log->take(), c.events);
        // Sound never counts as input, not even when it was played.
        EXPECT_FALSE(input_stamped());
    }
}

TEST_F(DatagramSession, AbsoluteMovesOlderThanTheLastOneTakenAreDropped) {
    struct Step {
        std::uint16_t sequence;
        bool moves;
    };
    // Newer or older is judged around the 16-bit circle, not by plain size. After 13, 65535 is 14
    // steps behind (or 65522 ahead), so it is dropped. A repeat is dropped too, and a dropped move
    // leaves the reference alone: after 12, the late 11 changes nothing and 13 is still taken.
    const Step steps[] = {{10, true}, {12, true}, {11, false}, {12, false}, {13, true}, {65535, false},
                          {13, false}, {14, true}, {65534, false}};
    // Past 65535 the count starts again at 0, one newer.
    const Step wrap[] = {{65000, true}, {65535, true}, {0, true}, {65535, false}, {1, true}};
    for (const auto& run : {std::vector<Step>(std::begin(steps), std::end(steps)),
                            std::vector<Step>(std::begin(wrap), std::end(wrap))}) {
        {
            const std::lock_guard lock(session().mutex);
            // With no sequence remembered, the first move of a run is taken whatever its number.
            // Without this the second run would start against 14 from the first, and 65000 would
            // count as 550 steps behind.
            session().state.pointer_sequence.reset();
        }
        for (const auto& step : run) {
            SCOPED_TRACE(step.sequence);
            // Both stamps are cleared for each step, so the checks below prove that this datagram
            // set them.
            session().last_input.value = Clock::time_point{};
            {
                const std::lock_guard lock(session().last_pointer_move.mutex);
                session().last_pointer_move.value.reset();
            }
            // Gives neighbouring sequences different positions while staying in 16 bits: 13 gives
            // 780, 65535 gives 32100, and the most possible is 999 * 60 = 59940.
            const std::uint16_t x = static_cast<std::uint16_t>(step.sequence % 1000 * 60);
            receive(protocol::encode_datagram(
                InputDatagram{.sequence = step.sequence, .body = InputDatagram::PointerAbsolute{.x = x, .y = 100}}));
            // A dropped move still counts as input and as a pointer move.
            EXPECT_TRUE(input_stamped());
            EXPECT_TRUE(session().last_pointer_move.value);
            // absolute_moves() also empties the record, so the count belongs to this step only.
            EXPECT_EQ(absolute_moves().size(), step.moves ? 1u : 0u);
        }
    }
}

TEST_F(DatagramSession, InputBeforeTheWelcomeIsDropped) {
    session().state.welcomed = false;
    receive(protocol::encode_datagram(InputDatagram{.sequence = 1, .body = InputDatagram::PointerAbsolute{.x = 5, .y = 5}}));
    // A wheel turn goes along to show that the rule is not limited to pointer moves.
    receive(protocol::encode_datagram(InputDatagram{.sequence = 2, .body = InputDatagram::Wheel{.dx = 0, .dy = 120}}));
    EXPECT_FALSE(input_stamped());
    EXPECT_TRUE(absolute_moves().empty());
    EXPECT_FALSE(session().last_pointer_move.value);
}

TEST_F(DatagramSession, PenBatchesReachThePenAndCountAsInput) {
    const platform::SyntheticPenRecording recording;
    ASSERT_TRUE(set_pen_device(*session().input, true));
    ASSERT_TRUE(apply_pen_state(*session().input, protocol::PenState{.x = 100, .y = 100, .in_range = true}));
    // Taken after the pen is already in range, so the frames of that first state are not mistaken
    // for the batch's.
    const std::size_t before = platform::read_synthetic_pen_record().frames.size();

    const protocol::PenSample sample{.x = 30'000, .y = 20'000};
    receive(protocol::encode_pen_datagram(protocol::PenDatagram{
        .sequence = 4, .sample = sample, .has_history = true, .pen_sequence = 4, .history = {sample}}));
    EXPECT_TRUE(input_stamped());
    const std::size_t after_batch = platform::read_synthetic_pen_record().frames.size();
    // Only growth is checked, so the test doesn't fix how many frames a batch turns into.
    EXPECT_GT(after_batch, before);

    // A sample without history goes the single sample's way.
    session().last_input.value = Clock::time_point{};
    receive(protocol::encode_pen_datagram(protocol::PenDatagram{.sequence = 5, .sample = {.x = 31'000, .y = 20'000}}));
    EXPECT_TRUE(input_stamped());
    EXPECT_GT(platform::read_synthetic_pen_record().frames.size(), after_batch);
    // The session's pen goes before the recording: the next test meets the system's own pens.
    set_pen_device(*session().input, false);
}

TEST_F(DatagramSession, PadStatesNeedSlotsAndCountAsInputOnlyWhenTheyChangeSomething) {
    // Pad 2 and the sequence passed in both come back in the log line, as in "pad 2 state 7".
    const auto pad = [](std::uint16_t sequence) {
        return protocol::encode_datagram(InputDatagram{
            .sequence = sequence, .body = InputDatagram::GamepadState{.pad = 2, .report = {.buttons = 0x1000}}});
    };
    struct Case {
        const char* what;
        bool slots;
        bool changes;
        std::vector<std::string> events;
        bool stamped;
    };
    // A state that changes nothing is still handed to the pads. What they answer decides whether
    // it counts as input, so a pad repeating the same report doesn't look like a user at work.
    const Case cases[] = {
        {"no slots", false, true, {}, false},
        {"a change", true, true, {"pad 2 state 7"}, true},
        {"nothing new", true, false, {"pad 2 state 7"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const std::lock_guard lock(session().pads.mutex);
            if (c.slots) {
                auto pads = std::make_unique<testing::RecordingPads>(world_.log);
                // Set before the move below, after which the local pointer is empty.
                pads->changes = c.changes;
                session().pads.value = std::move(pads);
            } else {
                session().pads.value.reset();
            }
        }
        // Emptied after the pads are swapped, so that only events from receive() are compared.
        world_.log->take();
        session().last_input.value = Clock::time_point{};
        receive(pad(7));
        EXPECT_EQ(world_.log->take(), c.events);
        EXPECT_EQ(input_stamped(), c.stamped);
    }
}

TEST_F(DatagramSession, MalformedDatagramsAreDroppedSilently) {
    // The lengths run from no bytes at all to 13, so the handler has to check the size before it
    // reads even the code.
    const std::vector<std::uint8_t> cases[] = {{}, {2}, {2, 0, 1, 0}, {99, 0, 1, 2, 3}, {16, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}};
    for (const auto& bytes : cases) receive(bytes);
    EXPECT_FALSE(input_stamped());
    EXPECT_TRUE(absolute_moves().empty());
    EXPECT_TRUE(world_.log->take().empty());
}

// Feeds fixed time points to note_pointer_move() and switch_timing_text(), so the gaps come out
// exact and don't depend on how fast the test runs.
TEST(DatagramSwitchTiming, CountsPausesThatBelongToTheSwitch) {
    using Point = Clock::time_point;
    const Point start = Point(10s);
    struct Case {
        const char* what;
        std::optional<Point> last_move_before;  // the last pointer move before the switch began
        std::vector<Point> moves;               // moves during the switch
        Point report;
        std::string pointer;
    };
    // A move 100 ms before the switch means the pointer was in motion, one 300 ms before means it
    // was at rest. In motion, the wait counts from the start of the switch, not from the earlier
    // move: first move at 40 ms, next at 50 ms, longest gap 40, not 140. At rest, only the 10 ms
    // between the two moves count. With no moves at all, the pause in motion runs to the report,
    // 80 ms.
    const Case cases[] = {
        {"a move 100 ms before: the wait for the first move is a gap", start - 100ms, {start + 40ms, start + 50ms},
         start + 60ms, "2 pointer moves handled meanwhile, longest gap 40 ms"},
        {"a move 300 ms before: the first move only starts the count", start - 300ms, {start + 40ms, start + 50ms},
         start + 60ms, "2 pointer moves handled meanwhile, longest gap 10 ms"},
        {"no moves, none before", std::nullopt, {}, start + 80ms, "no pointer moves meanwhile"},
        {"no moves, the last 300 ms before", start - 300ms, {}, start + 80ms, "no pointer moves meanwhile"},
        {"no moves, the last 100 ms before: the pause up to the report", start - 100ms, {}, start + 80ms,
         "0 pointer moves handled meanwhile, longest gap 80 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime runtime{{.name = "test-timing", .workers = 1}};
        SessionWorld world;
        auto made = world.record(runtime);
        HostSession& session = *made.session;
        // The eight steps have different values, so two of them swapped in the text would show up.
        session.switch_timing.value = DisplaySwitchTiming{
            .started = start,
            .first_frame = start + 50ms,
            .last_move = c.last_move_before,
            .steps = {1, 2, 3, 4, 5, 6, 7, 8},
            .display = 2,
        };
        for (const Point move : c.moves) note_pointer_move(session, move);
        // Without moves the session's own last pointer move was never set, and there is nothing to
        // compare.
        if (!c.moves.empty()) {
            EXPECT_EQ(session.last_pointer_move.value, c.moves.back());
        }
        // Both totals end at the report: with a report at 60 ms the switch took 60 ms, and the
        // first frame, at 50 ms, is given as 10.
        EXPECT_EQ(switch_timing_text(session.switch_timing.value, c.report),
                  fmt::format("session: switch to display 2 took {:.0f} ms (displays 1, old capture 2, old encoder 3, "
                              "gpu 4, encoder 5, capture 6 [device 7, duplication 8], first frame {:.0f}); {}",
                              std::chrono::duration<double, std::milli>(c.report - start).count(),
                              std::chrono::duration<double, std::milli>(c.report - (start + 50ms)).count(), c.pointer));
    }
}

// Here switch_timing keeps its default value, with no switch started. Moves must leave its count
// and last move alone, or they would show up as part of a switch they don't belong to.
TEST(DatagramSwitchTiming, MovesWithoutAnOpenSwitchOnlyStampTheLastMove) {
    Runtime runtime{{.name = "test-timing", .workers = 1}};
    SessionWorld world;
    auto made = world.record(runtime);
    note_pointer_move(*made.session, Clock::time_point(5s));
    EXPECT_EQ(made.session->last_pointer_move.value, Clock::time_point(5s));
    EXPECT_EQ(made.session->switch_timing.value.moves, 0u);
    EXPECT_FALSE(made.session->switch_timing.value.last_move);
}

TEST(DatagramTicks, CheckSilentPadsAndRepeatThePen) {
    Runtime runtime{{.name = "test-ticks", .workers = 1}};
    SessionWorld world;
    // Shortened before the session is made and the tasks start, so the wait for the silence check
    // is brief.
    world.services.times.gamepad_tick = 1ms;
    auto made = world.record(runtime);
    {
        const std::lock_guard lock(made.session->pads.mutex);
        made.session->pads.value = std::make_unique<testing::RecordingPads>(world.log);
    }
    auto pads = runtime.spawn(gamepad_tick_task(made.session), "pad tick");
    auto pen = runtime.spawn(pen_tick_task(made.session), "pen tick");
    // Waits for the event itself rather than sleeping for a set time, so a slow machine doesn't
    // break the test.
    EXPECT_TRUE(world.log->wait_for("pads silence check"));
    pads.abort();
    pen.abort();
    // Joined so that both tasks are over before the session and the world go. Aborted also shows
    // that neither had ended by itself.
    EXPECT_EQ(runtime.block_on(pads.join()), TaskEnd::Aborted);
    EXPECT_EQ(runtime.block_on(pen.join()), TaskEnd::Aborted);
}

TEST(DatagramEncoderBitrate, GoesToTheEncoderAndAGoneEncoderIsNotReported) {
    auto log = std::make_shared<testing::EventLog>();
    testing::RecordingEncoder encoder(log);
    send_encoder_bitrate(encoder, 2'500'000);
    // From here on the encoder acts as gone. The new bitrate is still passed to it, as the second
    // log entry shows, and the call has to return normally: an exception getting out would fail
    // the test.
    encoder.gone = true;
    send_encoder_bitrate(encoder, 3'000'000);
    EXPECT_EQ(log->take(), (std::vector<std::string>{"bitrate 2500000", "bitrate 3000000"}));
}

}  // namespace
}  // namespace corvane::host

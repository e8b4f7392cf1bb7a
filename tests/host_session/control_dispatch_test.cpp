// The control loop's dispatch of the 38 kinds, on a session record without a link.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "support/log_capture.hpp"
#include "session/control_loop.hpp"
#include "session/session_output.hpp"
#include "session_fakes.hpp"

namespace corvane::host {
namespace {

using protocol::ControlKind;
using testing::SessionWorld;

// Drives dispatch_control and handle_control_bytes with hand-made messages and checks what they
// leave behind: handler events in the world's log, corvane::session log lines, input instants,
// injected input, queued items and the keyframe flag. The fixture builds a session on a
// SessionWorld, runs a dispatch to its end on its own runtime, and folds the two input instants
// into a Stamp: Key for a key or click, Input when just the last input moved, None otherwise.
// Expected lists are mostly compared whole, so a session's log and instants must be emptied before
// the message under test. Tests about time or about a replaced handler build their world
// themselves, since those services are set before the record is made.
enum class Stamp { None, Input, Key };

// The thread name that handler events must end with. It begins with the name given to runtime_, so
// the two have to change together.
constexpr std::string_view kBlocking = "test-session-blocking";

// on_blocking("hello pc") gives "hello pc on test-session-blocking"; a handler called on another
// thread therefore fails the comparison even if its arguments are right.
std::string on_blocking(std::string_view event) { return fmt::format("{} on {}", event, kBlocking); }

// Sessions are locals of the test bodies and runtime_ is a member here, so the sessions are gone
// before the runtime they were made on is torn down.
class ControlDispatch : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the record in made goes before the world it was
    // built from. Keep world first. The receiving ends of the queues stay reachable through
    // made.queues.
    struct Session {
        std::unique_ptr<SessionWorld> world;
        NewHostSession made;
        HostSession& operator*() const { return *made.session; }
        HostSession* operator->() const { return made.session.get(); }
    };

    // A welcomed session granted every window word, its instants cleared.
    Session session(InputMode mode = InputMode::Inject, CaptureSource source = CaptureSource::Display,
                    bool clipboard = true) {
        // The options are filled in before record() is called on the world, so the session is made
        // with the wanted source and clipboard sharing.
        auto world = std::make_unique<SessionWorld>(mode);
        world->options.source = source;
        world->options.clipboard = clipboard;
        NewHostSession made = world->record(runtime_);
        HostSession& record = *made.session;
        // Input and clipboard messages are refused until this is set; the tests of that refusal
        // set it back to false.
        record.state.welcomed = true;
        for (const char* word : {"windowList", "windowPreviews", "windowActions"}) record.state.granted.grant(word);
        // The zero instant stands for "no input yet". Without this reset, an instant left from the
        // record's making would read as Stamp::Input.
        record.last_input.value = Clock::time_point{};
        world->log->take();  // the record's own making
        return Session{std::move(world), std::move(made)};
    }

    // Returns when dispatch_control has finished, so what it did itself can be checked on the next
    // line. Work it merely hands on, such as a window action, may still be running and has to be
    // waited for.
    void dispatch(HostSession& on, protocol::ControlMessage message) {
        runtime_.block_on(dispatch_control(on, std::move(message)));
    }

    // The key or click is looked at first and wins, so a result of Key says nothing about whether
    // last_input moved as well.
    static Stamp stamp_of(const HostSession& session) {
        if (session.last_key_or_click.value) return Stamp::Key;
        return session.last_input.value != Clock::time_point{} ? Stamp::Input : Stamp::None;
    }

    // The name shows up in the thread names the events are compared with: "test-session" for the
    // window list refresh, and kBlocking for the handlers.
    Runtime runtime_{{.name = "test-session", .workers = 1}};
};

// Keeps the order of the lines and takes nothing out of the recorder, so a second call in the same
// test returns the earlier lines again with the new ones after them.
std::vector<std::string> session_lines(const test::LogCapture& recorder) {
    std::vector<std::string> lines;
    for (const auto& line : recorder.targeted_lines()) {
        if (line.find("corvane::session") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// info("keyframe requested") gives "INFO corvane::session: session: keyframe requested": the
// level, the log target, then a message with its own "session: " prefix.
std::string info(std::string_view message) { return fmt::format("INFO corvane::session: session: {}", message); }

// The kind is the name control_kind_name gives, not the C++ type: a HostWelcome is refused as
// "unexpected welcome from client".
std::string refused(std::string_view kind) { return info(fmt::format("unexpected {} from client", kind)); }

// Every row gets a session of its own, so limits and counts kept in one record cannot change the
// outcome of the next row.
TEST_F(ControlDispatch, EveryKindIsHandledOrRefusedAsItsRowSays) {
    // A row that leaves out the last two fields expects no input instant to move and nothing to be
    // injected.
    struct Case {
        protocol::ControlMessage message;
        std::vector<std::string> events;  // calls of the session's other half
        std::vector<std::string> lines;   // the session's log lines
        Stamp stamp = Stamp::None;
        bool injects = false;
    };
    const protocol::Viewport viewport{.width = 1280, .height = 720, .scale = 1.0, .layout = "window"};
    // Some rows need care. The pen is ignored with a line of its own, yet still counts as input.
    // Selecting a window counts as a key or click and also asks for a list refresh, which runs off
    // the blocking thread. Stats, pings and both preview requests look empty here because their
    // effects lie in the state or the queues, which other tests check.
    const Case cases[] = {
        {protocol::ClientHello{.device_name = "pc"}, {on_blocking("hello pc")}, {}},
        {protocol::HostWelcome{}, {}, {refused("welcome")}},
        {protocol::StreamDescription{}, {}, {refused("stream")}},
        {viewport, {on_blocking("viewport 1280x720")}, {info("viewport 1280x720 px (window)")}},
        {protocol::Keyframe{}, {}, {info("keyframe requested")}},
        {protocol::VideoPaused{.paused = true}, {on_blocking("videoPaused true")}, {}},
        {protocol::MouseButtonEvent{.button = protocol::MouseButton::Left, .down = true}, {}, {}, Stamp::Key, true},
        {protocol::KeyEvent{.usage = 4, .down = true}, {}, {}, Stamp::Key, true},
        {protocol::Text{.text = "hi"}, {}, {}, Stamp::Input, true},
        {protocol::GestureEvent{.kind = protocol::GestureKind::Zoom, .value = 0.1, .phase = 1}, {}, {}, Stamp::Key, true},
        {protocol::CursorShape{}, {}, {refused("cursor")}},
        {protocol::TextFocus{}, {}, {refused("textFocus")}},
        {protocol::WakeInfo{}, {}, {refused("wake")}},
        {protocol::StatsReport{.fps = 59.5}, {}, {}},
        {protocol::ClockPing{.id = 3, .client_time = 9}, {}, {}},
        {protocol::ClockPong{}, {}, {refused("pong")}},
        {protocol::Bye{.reason = "see you"}, {}, {info("client said bye (see you)")}},
        {protocol::DisplayList{}, {}, {refused("displays")}},
        {protocol::SelectDisplay{.id = 2}, {on_blocking("selectDisplay 2")}, {}, Stamp::Input},
        {protocol::DisplayPreviewRequest{.enabled = true}, {}, {}},
        {protocol::DisplayPreview{}, {}, {refused("displayPreview")}},
        {protocol::DataSaver{.enabled = true}, {on_blocking("dataSaver true")}, {}},
        {protocol::Region{.x = 0, .y = 0, .width = 0.5, .height = 0.5}, {on_blocking("region 0.5")}, {}, Stamp::Input},
        {protocol::Audio{.enabled = true}, {on_blocking("audio true")}, {}},
        {protocol::Mic{.enabled = true}, {on_blocking("mic true")}, {}},
        {protocol::ClipboardContent{.text = "copied"}, {on_blocking("clipboard copied")}, {}},
        {protocol::GamepadChange{.id = 1, .connected = true}, {on_blocking("gamepad 1")}, {}, Stamp::Input},
        {protocol::PenState{.in_range = true, .contact = false},
         {},
         {info("a pen from a client that was not offered pens; ignored")},
         Stamp::Input},
        {protocol::VirtualDisplayState{.enabled = true, .reason = "ignored"}, {on_blocking("virtualDisplay true")}, {}},
        {protocol::FrameRate{.fps = 30}, {on_blocking("frameRate 30")}, {}},
        {protocol::Hdr{.enabled = true}, {on_blocking("hdr true")}, {}},
        {protocol::StreamQuality{.bitrate = 2'000'000}, {on_blocking("quality 2000000")}, {}},
        {protocol::ListWindows{}, {on_blocking("listWindows")}, {}},
        {protocol::WindowList{}, {}, {refused("windows")}},
        {protocol::SelectWindow{.id = 5},
         {on_blocking("selectWindow 5"), "refresh window list on test-session"},
         {},
         Stamp::Key},
        {protocol::WindowPreviewRequest{.id = 6}, {}, {}},
        {protocol::WindowPreview{}, {}, {refused("windowPreview")}},
        {protocol::WindowAction{.id = 9, .action = protocol::WindowActionKind::Close},
         {on_blocking("windowAction 9")},
         {},
         Stamp::Input},
    };
    // A new control kind stops the build until the table grows. Just the number is compared, so a
    // row must not repeat a kind that another row covers.
    static_assert(std::size(cases) == protocol::kControlKindCount);

    for (const auto& c : cases) {
        const auto kind = protocol::control_kind_name(protocol::control_kind(c.message));
        SCOPED_TRACE(std::string(kind));
        // Set up before the session, so a line logged while the record is made would count against
        // the row too.
        test::LogCapture recorder;
        auto made = session();
        // Cleared so that the last check of the loop sees what this message did, whatever value
        // the new record started with.
        made->keyframe_wanted->store(false);
        dispatch(*made, c.message);
        // Dispatch does not wait for a window action's handler, so its event may come after
        // dispatch has returned. Reading the log at once would be a race.
        if (protocol::control_kind(c.message) == ControlKind::WindowAction) {
            ASSERT_TRUE(made.world->log->wait_for(c.events.front()));
        }
        EXPECT_EQ(made.world->log->events(), c.events);
        EXPECT_EQ(session_lines(recorder), c.lines);
        EXPECT_EQ(stamp_of(*made), c.stamp);
        // Input passes through the session's input object before it reaches the fake system;
        // without the flush, take() could look too early and find nothing.
        testing::flush(*made->input);
        EXPECT_EQ(!made.world->input_system->take().empty(), c.injects);
        // Holds in both directions: a keyframe request must raise the flag, and the other kinds
        // must leave it down.
        EXPECT_EQ(made->keyframe_wanted->load(), protocol::control_kind(c.message) == ControlKind::Keyframe);
    }
}

// The second report carries just frame_age_ms, and the kept stats must equal it alone. If reports
// were merged, fps 59.5 and codec_ms 3.0 would remain and the comparison would fail.
TEST_F(ControlDispatch, StatsAreKeptWholeAndPingsAnsweredWithTheHostClock) {
    auto made = session();
    dispatch(*made, protocol::StatsReport{.fps = 59.5, .codec_ms = 3.0});
    dispatch(*made, protocol::StatsReport{.frame_age_ms = 12.0});
    EXPECT_EQ(made->state.client_stats, (protocol::StatsReport{.frame_age_ms = 12.0}));

    // The host time in the pong must lie between two readings taken around the dispatch. Both
    // bounds are inclusive, as all three may fall in the same microsecond.
    const auto before = static_cast<std::int64_t>(protocol::unix_time_micros());
    // A negative client time shows that the host hands the value back as it came, without judging
    // it or losing the sign.
    dispatch(*made, protocol::ClockPing{.id = 7, .client_time = -5});
    const auto after = static_cast<std::int64_t>(protocol::unix_time_micros());
    // Does not wait: the pong has to be in the control queue by the time dispatch returns.
    auto item = made.made.queues.control.try_recv();
    ASSERT_TRUE(item);
    const auto& message = std::get<ControlQueueItem::Message>(item->item);
    EXPECT_EQ(message.kind, ControlKind::Pong);
    // The queue holds the encoded message, so it is decoded again and the check covers the bytes
    // bound for the client as well as the kind beside them.
    const auto pong = protocol::decode_control(message.bytes);
    ASSERT_TRUE(pong);
    const auto& answer = std::get<protocol::ClockPong>(*pong);
    EXPECT_EQ(answer.id, 7u);
    EXPECT_EQ(answer.client_time, -5);
    EXPECT_GE(answer.host_time, before);
    EXPECT_LE(answer.host_time, after);
}

TEST_F(ControlDispatch, WindowKindsNeedTheirGrantTheRealDesktopAndInjection) {
    struct Case {
        const char* what;
        InputMode mode;
        CaptureSource source;
        std::vector<std::string> granted;
        protocol::ControlMessage message;
        bool served;
    };
    const std::vector<std::string> all = {"windowList", "windowPreviews", "windowActions"};
    const auto display = CaptureSource::Display;
    const auto inject = InputMode::Inject;
    // The first four rows lack the word their message needs. The next four hold every word but
    // have the wrong source or input mode. The last two hold just their own word, which shows that
    // one grant does not depend on another.
    const Case cases[] = {
        {"the list without windowList", inject, display, {"windowPreviews", "windowActions"}, protocol::ListWindows{},
         false},
        {"a selection without windowList", inject, display, {"windowPreviews"}, protocol::SelectWindow{.id = 1}, false},
        {"a picture without windowPreviews", inject, display, {"windowList"}, protocol::WindowPreviewRequest{.id = 1},
         false},
        {"an action without windowActions", inject, display, {"windowList"}, protocol::WindowAction{.id = 1}, false},
        {"the list under the test pattern", inject, CaptureSource::TestPattern, all, protocol::ListWindows{}, false},
        {"the list when only moving", InputMode::MoveOnly, display, all, protocol::ListWindows{}, false},
        {"an action in a dry run", InputMode::DryRun, display, all, protocol::WindowAction{.id = 1}, false},
        {"a picture in a dry run", InputMode::DryRun, display, all, protocol::WindowPreviewRequest{.id = 1}, false},
        {"the list granted", inject, display, {"windowList"}, protocol::ListWindows{}, true},
        {"a picture granted", inject, display, {"windowPreviews"}, protocol::WindowPreviewRequest{.id = 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture recorder;
        auto made = session(c.mode, c.source);
        // session() grants all three words, so they are taken away before the row's own are given.
        made->state.granted.clear();
        for (const auto& word : c.granted) made->state.granted.grant(word);
        dispatch(*made, c.message);
        const auto kind = protocol::control_kind_name(protocol::control_kind(c.message));
        // True when the refusal is the sole session line; a refusal with anything beside it does
        // not count.
        const bool refused_line = session_lines(recorder) == std::vector<std::string>{refused(kind)};
        EXPECT_EQ(refused_line, !c.served);
        // A served list shows up as a handler event, a served picture as an entry in the
        // window_previews queue, so both places are looked at. No served row is a window action,
        // so there is nothing to wait for here.
        const bool acted = !made.world->log->events().empty() || made.made.queues.window_previews.size() > 0;
        EXPECT_EQ(acted, c.served);
        // A refused selection or action must not pass for user input, and a served list or picture
        // is not input either.
        EXPECT_EQ(stamp_of(*made), Stamp::None);
    }
}

TEST_F(ControlDispatch, InputBeforeTheWelcomeIsRefused) {
    const protocol::ControlMessage inputs[] = {
        protocol::MouseButtonEvent{.button = protocol::MouseButton::Left, .down = true},
        protocol::KeyEvent{.usage = 4, .down = true},
        protocol::Text{.text = "x"},
        protocol::GestureEvent{.kind = protocol::GestureKind::Zoom, .value = 0.5, .phase = 2},
        protocol::PenState{.in_range = true, .contact = true},
    };
    for (const auto& message : inputs) {
        const auto kind = protocol::control_kind_name(protocol::control_kind(message));
        SCOPED_TRACE(std::string(kind));
        test::LogCapture recorder;
        auto made = session();
        // The one thing changed from a session that would accept these messages, so the refusal
        // must come from it.
        made->state.welcomed = false;
        dispatch(*made, message);
        // The pen gets the general refusal here, not the line about pens that were not offered:
        // the welcome is checked first.
        EXPECT_EQ(session_lines(recorder), std::vector<std::string>{refused(kind)});
        EXPECT_EQ(stamp_of(*made), Stamp::None);
        // Without the flush an empty result could merely mean that the input had not arrived yet.
        testing::flush(*made->input);
        EXPECT_TRUE(made.world->input_system->take().empty());
    }
}

TEST_F(ControlDispatch, KeyframeRequestsAreTakenOnceInHalfASecondAndTheRestCounted) {
    auto world = std::make_unique<SessionWorld>();
    // The session reads its time from a clock the test moves by hand. The lambda keeps a pointer
    // into the world, which is declared before the record and so outlives it.
    world->services.now = [clock = &world->clock] { return clock->now(); };
    NewHostSession made = world->record(runtime_);
    HostSession& record = *made.session;
    test::LogCapture recorder;
    // The flag is cleared before each request, so after a run it shows what the last request did,
    // not whether an earlier one was taken.
    const auto keyframes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            record.keyframe_wanted->store(false);
            dispatch(record, protocol::Keyframe{});
        }
    };
    // All 1000 come at the same instant: the first is taken and 999 are left out.
    keyframes(1000);
    EXPECT_EQ(session_lines(recorder), std::vector<std::string>{info("keyframe requested")});
    // Only the first asked the encoder: the flag was cleared before each later one.
    EXPECT_FALSE(record.keyframe_wanted->load());

    // At 499 ms one more is left out, which brings the count to 1000.
    world->clock.advance(std::chrono::milliseconds(499));
    keyframes(1);
    EXPECT_TRUE(session_lines(recorder).size() == 1);
    // Exactly 500 ms after the request that was taken, the next is accepted. The time runs from
    // the last one taken: the request left out at 499 ms did not push it back.
    world->clock.advance(std::chrono::milliseconds(1));
    keyframes(1);
    EXPECT_TRUE(record.keyframe_wanted->load());
    // The count is said just before the next accepted request: 999 from the burst and one at 499
    // ms make 1000.
    EXPECT_EQ(session_lines(recorder),
              (std::vector<std::string>{info("keyframe requested"),
                                        info("1000 keyframe requests came within 500 ms of the one before and were "
                                             "left out"),
                                        info("keyframe requested")}));
}

TEST_F(ControlDispatch, LinesAboutWhatAClientSendsWrongAreFewAndCounted) {
    auto world = std::make_unique<SessionWorld>();
    world->services.now = [clock = &world->clock] { return clock->now(); };
    NewHostSession made = world->record(runtime_);
    HostSession& record = *made.session;
    test::LogCapture recorder;
    // A known kind whose usage is text instead of a number, so decoding fails on the body and not
    // on the name.
    const std::string malformed = R"({"t":"key","b":{"usage":"four"}})";
    const auto bad = std::span(reinterpret_cast<const std::uint8_t*>(malformed.data()), malformed.size());
    // Five of these lines are written and 9,995 counted. The refusals that follow have their own
    // allowance: five written and 15 counted, although the first kind has used its own up.
    for (int i = 0; i < 10'000; ++i) runtime_.block_on(handle_control_bytes(record, bad));
    for (int i = 0; i < 20; ++i) dispatch(record, protocol::HostWelcome{});
    auto lines = session_lines(recorder);
    // Five of each kind in ten seconds.
    ASSERT_EQ(lines.size(), 10u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(lines[i].starts_with("WARN corvane::session: session: bad control message: ")) << lines[i];
        EXPECT_EQ(lines[5 + i], refused("welcome"));
    }

    // Once the full ten seconds have passed, the next bad message first says how many were left
    // out and then gets its own line, so the 10 lines become 12.
    world->clock.advance(std::chrono::seconds(10));
    runtime_.block_on(handle_control_bytes(record, bad));
    lines = session_lines(recorder);
    // An ASSERT, because the checks below index up to lines[11].
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[10], info("9995 more lines of \"bad control message\" from this client were left out"));
    EXPECT_TRUE(lines[11].starts_with("WARN corvane::session: session: bad control message: ")) << lines[11];

    // What is left out and not said yet is said at the session's end.
    say_left_out_client_lines(record);
    // 20 refusals less the 5 written leave 15. No later refusal came to report them, so they are
    // still owed when the session ends.
    EXPECT_EQ(session_lines(recorder).back(), info("15 more lines of \"unexpected\" from this client were left out"));
}

TEST_F(ControlDispatch, WindowActionsWaitingForTheBlockingThreadsAreFewAndTheRestDropped) {
    auto world = std::make_unique<SessionWorld>();
    std::promise<void> release;
    // A shared future, since several handler calls may wait on the same gate and the handler is a
    // copyable function holding its own copy.
    std::shared_future<void> gate = release.get_future().share();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto log = world->log;
    // Replaces the fake handler, so these events carry no thread name. It takes shared copies of
    // the counter and the log, because it runs apart from the dispatch that started it.
    world->services.handlers.window_action = [gate, started, log](std::shared_ptr<HostSession>, std::uint64_t id,
                                                                  protocol::WindowActionKind) {
        // Counted before the gate, so the number tells how many actions reached the handler,
        // finished or not.
        started->fetch_add(1);
        gate.wait();
        log->add(fmt::format("windowAction {}", id));
    };
    NewHostSession made = world->record(runtime_);
    HostSession& record = *made.session;
    record.state.welcomed = true;
    record.state.granted.grant("windowActions");
    test::LogCapture recorder;

    // With the gate shut no action can finish: 8 are accepted, the other 29,992 are dropped, and
    // one warning stands for them all.
    for (std::uint64_t id = 1; id <= 30'000; ++id) dispatch(record, protocol::WindowAction{.id = id});
    // An EXPECT, so that a mismatch still lets the test go on and open the gate for the handlers
    // held there.
    EXPECT_EQ(session_lines(recorder),
              std::vector<std::string>{
                  "WARN corvane::session: session: 8 window actions wait already; more are dropped until they are done"});
    release.set_value();
    ASSERT_TRUE(world->log->wait_for("windowAction 8"));
    // The eight may finish in any order, so having seen the event of action 8 does not prove that
    // the others are done.
    for (std::uint64_t id = 1; id <= 8; ++id) ASSERT_TRUE(world->log->wait_for(fmt::format("windowAction {}", id)));
    // The events are logged inside the handler, before it returns, so they do not show that the
    // places are free again. The count does, and it is read under its mutex because other threads
    // change it.
    const auto waiting = [&record] {
        const std::lock_guard lock(record.window_actions.mutex);
        return record.window_actions.value.waiting;
    };
    while (waiting() != 0) std::this_thread::yield();
    // Still 8 after everything has drained: the dropped actions were not kept for later.
    EXPECT_EQ(started->load(), 8);

    // With room again the next one is taken and says how many went.
    dispatch(record, protocol::WindowAction{.id = 30'001});
    ASSERT_TRUE(world->log->wait_for("windowAction 30001"));
    // 30,000 sent less the 8 accepted gives 29,992, said when the next action is accepted.
    EXPECT_EQ(session_lines(recorder).back(), info("29992 window actions were dropped"));
    EXPECT_EQ(std::ranges::count_if(world->log->events(),
                                    [](const std::string& event) { return event.starts_with("windowAction "); }),
              9);
}

TEST_F(ControlDispatch, ClipboardBeforeTheWelcomeIsRefusedAsInputIs) {
    test::LogCapture recorder;
    auto made = session();
    // Clipboard sharing is on in this session, so the missing welcome is what gets the message
    // refused.
    made->state.welcomed = false;
    dispatch(*made, protocol::ClipboardContent{.text = "pasted too early"});
    EXPECT_EQ(session_lines(recorder), std::vector<std::string>{refused("clipboard")});
    EXPECT_TRUE(made.world->log->events().empty());
}

TEST_F(ControlDispatch, ClipboardIsRefusedWhenTheHostDoesNotShareIt) {
    test::LogCapture recorder;
    // Welcomed, but made with sharing off. The refusal names the kind, and as the whole line is
    // compared, the copied text cannot be part of it.
    auto made = session(InputMode::Inject, CaptureSource::Display, false);
    dispatch(*made, protocol::ClipboardContent{.text = "secret"});
    EXPECT_EQ(session_lines(recorder), std::vector<std::string>{refused("clipboard")});
    EXPECT_TRUE(made.world->log->events().empty());
}

TEST_F(ControlDispatch, DisplayPreviewSettingsAreClampedCountedAndWakeThePreviewTask) {
    struct Case {
        const char* what;
        protocol::DisplayPreviewRequest request;
        std::optional<PreviewSettings> settings;
    };
    using std::chrono::milliseconds;
    // Widths are held to 64 to 640 and pauses to 500 to 10,000 ms. A field left out gets 320 or
    // 1000 ms, but a given value is clamped even if it is zero or negative: a pause of 0 becomes
    // 500, not 1000. Switched off, the width is ignored and there are no settings at all.
    const Case cases[] = {
        {"no sizes", {.enabled = true}, PreviewSettings{320, milliseconds(1000)}},
        {"too narrow", {.enabled = true, .max_width = 10}, PreviewSettings{64, milliseconds(1000)}},
        {"negative", {.enabled = true, .max_width = -5, .interval_ms = -1}, PreviewSettings{64, milliseconds(500)}},
        {"too wide", {.enabled = true, .max_width = 5000}, PreviewSettings{640, milliseconds(1000)}},
        {"no pause", {.enabled = true, .interval_ms = 0}, PreviewSettings{320, milliseconds(500)}},
        {"too slow", {.enabled = true, .interval_ms = 60'000}, PreviewSettings{320, milliseconds(10'000)}},
        {"within", {.enabled = true, .max_width = 200, .interval_ms = 700}, PreviewSettings{200, milliseconds(700)}},
        {"off", {.enabled = false, .max_width = 200}, std::nullopt},
    };
    // One session serves all the rows, so preview_changes has to climb by one per request, the one
    // that switches previews off included.
    auto made = session();
    std::uint64_t changes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(preview_settings_from(c.request), c.settings);
        // Stands in for the preview task. The loop below holds the dispatch back until this waiter
        // is registered, so there is someone to wake.
        auto waiter = runtime_.spawn(made->preview_wakeup.wait(), "preview waiter");
        while (made->preview_wakeup.waiters() == 0) std::this_thread::yield();
        dispatch(*made, c.request);
        EXPECT_EQ(made->state.preview_settings, c.settings);
        EXPECT_EQ(made->state.preview_changes, ++changes);
        // Returns once the waiter has been woken; a dispatch that woke nobody would leave the test
        // waiting here.
        runtime_.block_on(waiter.join());
    }
}

TEST_F(ControlDispatch, UndecodableMessagesAreLoggedAndSkipped) {
    test::LogCapture recorder;
    auto made = session();
    // A name the protocol does not know is logged at DEBUG, while a known kind with a broken body
    // is a WARN. Neither makes handle_control_bytes throw, and the second message is handled after
    // the first.
    const std::string unknown = R"({"t":"frobnicate","b":{}})";
    const std::string malformed = R"({"t":"key","b":{"usage":"four"}})";
    runtime_.block_on(handle_control_bytes(*made, std::span(reinterpret_cast<const std::uint8_t*>(unknown.data()),
                                                             unknown.size())));
    runtime_.block_on(handle_control_bytes(*made, std::span(reinterpret_cast<const std::uint8_t*>(malformed.data()),
                                                             malformed.size())));
    const auto lines = session_lines(recorder);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DEBUG corvane::session: session: ignoring unknown control message frobnicate");
    // Just the start is compared, as the rest of the line is the decoder's own detail.
    EXPECT_TRUE(lines[1].starts_with("WARN corvane::session: session: bad control message: malformed control message: "))
        << lines[1];
}

TEST_F(ControlDispatch, TheThirtyThirdWaitingWindowPictureIsDropped) {
    test::LogCapture recorder;
    auto made = session();
    // Nothing takes from the queue in this test, so 32 requests fill it and the 33rd finds no
    // room.
    for (std::uint64_t id = 1; id <= 33; ++id) dispatch(*made, protocol::WindowPreviewRequest{.id = id});
    EXPECT_EQ(made.made.queues.window_previews.size(), 32u);
    EXPECT_EQ(session_lines(recorder),
              std::vector<std::string>{
                  "WARN corvane::session: session: too many window pictures asked for at once; one is dropped"});
}

TEST_F(ControlDispatch, AFailingHandlerIsLoggedAndTheNextMessageHandled) {
    test::LogCapture recorder;
    auto made = session();
    // The services are copied and the pointer swapped, so the throwing handler belongs to this
    // record alone.
    auto services = std::make_shared<SessionServices>(*made->services);
    services->handlers.audio = [](HostSession&, bool) { throw std::runtime_error("no sound today"); };
    made->services = services;
    // The exception must be caught and logged inside dispatch. If it got out, block_on would pass
    // it to the test and the keyframe request would not be reached.
    dispatch(*made, protocol::Audio{.enabled = true});
    dispatch(*made, protocol::Keyframe{});
    EXPECT_EQ(session_lines(recorder),
              (std::vector<std::string>{"ERROR corvane::session: session: handling audio failed: no sound today",
                                        info("keyframe requested")}));
}

}  // namespace
}  // namespace corvane::host

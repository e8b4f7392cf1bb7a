/*
 * Drives an injector through its free functions and checks what comes of it: the batches that
 * reach the system's input, the log lines, and the pointer and held keys in the injector's state.
 * A test makes a clock, a system and the services around them, builds the injector from those,
 * acts on it, and then as a rule waits for the injector thread before it looks, because requests
 * are handed over there and not in the caller. HeldPointer plays a desktop that answers late, to
 * try the orders of start, move and teardown. The last test repeats the no-injection checks
 * against an X server.
 */
#include <gtest/gtest.h>

#include <future>
#include <span>
#include <system_error>

#include "desktop/gesture_injection.hpp"
#include "desktop/key_injection.hpp"
#include "desktop/mouse_injection.hpp"
#include "desktop/text_injection.hpp"
#include "desktop/pointer_motion.hpp"
#include "host/input_fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using platform::MouseInput;
using testing::RecordingInput;
using testing::TestClock;

using testing::kFullHd;

// Matching is exact: another case, an underscore for the hyphen, a trailing space or an empty text
// gives no mode at all, so a mistyped option can't quietly pick one that injects.
TEST(InputInjectorInputMode, ParsesExactlyTheThreeOptionTexts) {
    const std::pair<const char*, std::optional<InputMode>> cases[] = {
        {"inject", InputMode::Inject}, {"move-only", InputMode::MoveOnly}, {"dry-run", InputMode::DryRun},
        {"Inject", std::nullopt},      {"dry_run", std::nullopt},          {"", std::nullopt},
        {"inject ", std::nullopt},
    };
    for (const auto& [text, mode] : cases) {
        EXPECT_EQ(parse_input_mode(text), mode) << text;
        if (mode) {
            EXPECT_EQ(input_mode_name(*mode), text);
        }
    }
}

// A discrete input that is held back leaves a line in the log. A non-discrete one held back in
// dry-run is neither sent nor logged by this filter, because pointer moves are counted and summed
// up in a line of their own.
TEST(InputInjector, TheModeFilter) {
    struct Case {
        InputMode mode;
        bool discrete;
        bool injects;
        bool logs;
    };
    const Case cases[] = {
        {InputMode::Inject, false, true, false},   {InputMode::Inject, true, true, false},
        {InputMode::MoveOnly, false, true, false}, {InputMode::MoveOnly, true, false, true},
        {InputMode::DryRun, false, false, false},  {InputMode::DryRun, true, false, true},
    };
    TestClock clock;
    for (const auto& c : cases) {
        test::LogCapture log;
        const auto injector =
            new_input_injector(testing::make_services(std::make_shared<RecordingInput>(), clock), c.mode, kFullHd, 1.5);
        EXPECT_EQ(should_inject(*injector, c.discrete, "wheel dx=0 dy=120"), c.injects);
        const auto line = fmt::format("INFO corvane::input: input ({}, not injected): wheel dx=0 dy=120", input_mode_name(c.mode));
        EXPECT_EQ(log.targeted_lines(), c.logs ? std::vector<std::string>{line} : std::vector<std::string>{});
    }
}

// The real pointer is read on the injector thread (a session's start never waits for the
// desktop's server), and taken once it comes.
TEST(InputInjector, StartsOnTheRealPointerWhenItLiesOnTheFirstDisplay) {
    struct Case {
        std::optional<platform::ScreenPoint> real;
        InputDisplay display;
        double x, y;
    };
    // The right edge is outside the display, so a pointer at x 1920 on a 1920 wide display is
    // refused and the centre (960, 540) taken. The centre is rounded down, also below zero:
    // halfway between -1921 and 0 is -960.5, which gives -961, and between -5 and 1076 it is
    // 535.5, which gives 535.
    const Case cases[] = {
        {platform::ScreenPoint{100, 200}, kFullHd, 100, 200},
        {platform::ScreenPoint{1920, 200}, kFullHd, 960, 540},
        {std::nullopt, kFullHd, 960, 540},
        {std::nullopt, {-1921, -5, 0, 1076, 2, 1.0}, -961, 535},
    };
    TestClock clock;
    for (const auto& c : cases) {
        auto system = std::make_shared<RecordingInput>();
        system->set_cursor(c.real);
        const auto injector = testing::started_injector(testing::make_services(system, clock), InputMode::Inject, c.display, 1.0);
        EXPECT_EQ(injector->state.x, c.x);
        EXPECT_EQ(injector->state.y, c.y);
        EXPECT_EQ(injector->state.display, c.display.rect());
        // The swap of Ctrl and Windows is on from the start, so a test that expects keys in their
        // plain places has to turn it off first.
        EXPECT_TRUE(injector->state.swap_ctrl_win);
        EXPECT_FALSE(injector->pen);
    }
}

// A desktop whose pointer position comes only when the test lets it.
class HeldPointer final : public platform::InputInjection {
public:
    platform::InputSendOutcome send_inputs(std::span<const platform::InputRecord> records) override {
        return {.taken = records.size()};
    }
    std::optional<platform::ScreenPoint> cursor_position() override {
        // Blocks the injector thread until the test sets the promise. Waiting leaves the result in
        // place, so later reads return at once.
        answer.wait();
        return platform::ScreenPoint{100, 200};
    }
    platform::VirtualScreen virtual_screen() override { return {0, 0, 1920, 1080}; }
    std::optional<platform::ScreenRect> cursor_clip() override { return std::nullopt; }
    std::optional<bool> cursor_showing() override { return true; }
    void release_cursor_clip() override {}

    // Must stay above answer: members are initialised in the order they are declared, and answer
    // takes its future from this promise.
    std::promise<void> release;
    std::shared_future<void> answer = release.get_future().share();
};

// The desktop's server that does not answer (gone, restarting, busy) holds only the injector
// thread: a session's start makes its injector at once, on the display's centre, and takes the
// real pointer when the answer comes, unless the pointer was moved meanwhile.
TEST(InputInjector, ASessionsStartNeverWaitsForTheRealPointer) {
    for (const bool moved : {false, true}) {
        TestClock clock;
        auto system = std::make_shared<HeldPointer>();
        const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::DryRun, kFullHd, 1.0);
        EXPECT_EQ(injector->state.x, 960);
        EXPECT_EQ(injector->state.y, 540);
        if (moved) move_pointer_raw(*injector, 10, 1);
        // Has to come before the flush, which waits without a limit for a thread that is itself
        // waiting for this promise.
        system->release.set_value();
        testing::flush(*injector);
        EXPECT_EQ(injector->state.x, moved ? 970 : 100) << moved;
        EXPECT_EQ(injector->state.y, moved ? 541 : 200) << moved;
    }
}

// The position's answer can hold the last share of a session's injector when the session ends
// meanwhile: the injector, and with it its thread, then goes on that very thread, which must
// carry out what it was handed and end instead of waiting for itself.
TEST(InputInjector, AnInjectorLetGoOnItsOwnThreadLetsThatThreadFinishAndEnd) {
    TestClock clock;
    auto system = std::make_shared<HeldPointer>();
    // Watches the system's input without owning it. The injector thread's object holds a share, so
    // this expires only after that object has let go.
    const std::weak_ptr<HeldPointer> system_alive = system;
    auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
    auto done = std::make_unique<std::promise<void>>();
    auto carried_out = done->get_future();
    // Queued behind the held position read, so it is still pending when the injector goes. The
    // future is kept for later, as waiting here would never end: the thread can't reach this
    // request before the release.
    injector->services.thread->submit(InjectRequest{InjectRequest::Inputs{.inputs = {}, .done = std::move(done)}});
    {
        // The answer's reply takes a share of the injector, then waits for its lock; the session
        // lets go of the injector meanwhile.
        const std::lock_guard hold(injector->mutex);
        system->release.set_value();
        // The test's own share has to go as well, or system_alive could never expire.
        system.reset();
        // Polls for up to 20 seconds until a second share shows up beside the test's own: that is
        // the reply, now stopped at the mutex held above.
        for (int i = 0; i < 20'000 && injector.use_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(injector.use_count(), 2);
        // The reply's share is now the last one, so the injector is destroyed on its own thread
        // once the reply is done. The mutex that hold still locks lives on in that share until the
        // block ends and lets the reply run.
        injector.reset();
    }
    // A bounded wait and not a flush, so a thread that waits for itself fails the test instead of
    // hanging it.
    ASSERT_EQ(carried_out.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "what was handed over before is neither carried out nor dropped";
    // A request dropped unhandled is ready too, as a broken promise: only a kept one gives no error.
    EXPECT_NO_THROW(carried_out.get()) << "what was handed over before is still carried out";
    for (int i = 0; i < 2000 && !system_alive.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(system_alive.expired()) << "the thread ended and let go of the system's input";
}

// The first refusal is logged at 0 s. Those at 2 s and 4.999 s fall within five seconds of it and
// are only counted. The one at exactly 5 s is logged again, and its figure of 3 covers the two
// silent ones and itself.
TEST(InputInjector, RefusedInputIsReportedOncePerFiveSeconds) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    system->refuse = true;
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
    test::LogCapture log;
    const auto refuse_one = [&] {
        submit_inputs(*injector, {MouseInput{.flags = MouseInput::kLeftDown}});
        // The refusal has to be dealt with before the clock is stepped on, or the injector thread
        // could handle it at a later time than meant. The flush's own empty request adds no
        // refusal to the count.
        testing::flush(*injector);
    };
    const std::string tail = ": the host may have lost its connection to it";
    refuse_one();
    clock.advance(std::chrono::seconds(2));
    refuse_one();
    clock.advance(std::chrono::milliseconds(2999));
    refuse_one();
    EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{"WARN corvane::input: input: the X server took 0 of 1 event(s) (error 5)" + tail});
    clock.advance(std::chrono::milliseconds(1));
    refuse_one();
    EXPECT_EQ(log.targeted_lines().back(),
              "WARN corvane::input: input: the X server took 0 of 1 event(s) (error 5, 3 time(s) since last said)" + tail);
    EXPECT_EQ(log.targeted_lines().size(), 2u);
}

TEST(InputInjector, RequestsGoThroughTheInputThreadInOrder) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
    for (std::int32_t i = 1; i <= 50; ++i) submit_inputs(*injector, {MouseInput{.mouse_data = i, .flags = MouseInput::kWheel}});
    // The completion comes only after the batch was handed over.
    submit_inputs_and_wait(*injector, {MouseInput{.mouse_data = 51, .flags = MouseInput::kWheel}});
    const auto batches = system->take();
    // One batch per submit: requests waiting in the queue are not merged, so 50 and 1 give 51.
    ASSERT_EQ(batches.size(), 51u);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].thread, "corvane-input");
        EXPECT_EQ(std::get<MouseInput>(batches[i].records.at(0)).mouse_data, static_cast<std::int32_t>(i + 1));
    }
}

TEST(InputInjector, EveryThreadThatActsOnTheDesktopFollowsTheOneShowing) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    system->clip = platform::ScreenRect{0, 0, 100, 100};
    auto follows = std::make_shared<testing::DesktopFollows>();
    // Gives the calling thread a name of its own, so a follow made here can be told from one made
    // on the injector thread.
    const testing::ThreadNamed named("test-control");
    const auto injector =
        testing::started_injector(testing::make_services(system, clock, false, {}, follows), InputMode::Inject, kFullHd, 1.0);
    // The real pointer is read on the injector thread: once for the request, again before the
    // read; then once for the flush.
    EXPECT_EQ(follows->take(), (std::vector<std::string>{"corvane-input", "corvane-input", "corvane-input"}));

    submit_inputs(*injector, {MouseInput{.flags = MouseInput::kLeftDown}});
    testing::flush(*injector);
    // Once per request (the batch and the flush's empty one)...
    EXPECT_EQ(follows->take(), (std::vector<std::string>{"corvane-input", "corvane-input"}));
    // ...and again before the pointer or its clip is read: the position read twice, the move
    // with a clip twice, the flush once.
    move_pointer_by(*injector, 1, 1);
    testing::flush(*injector);
    EXPECT_EQ(follows->take(), (std::vector<std::string>(5, "corvane-input")));
    // Asked for directly, the position is read on the calling thread, so the follow is recorded
    // when the call returns and no flush is needed.
    pointer_position(*injector);
    EXPECT_EQ(follows->take(), std::vector<std::string>{"test-control"});
}

TEST(InputInjector, WithoutAThreadOfItsOwnInputIsInjectedWhereItArrives) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    test::LogCapture log;
    // Fails the way a system out of threads does. The return type is written out because a body
    // that only throws would be deduced as returning void, not std::thread.
    const auto refuse_thread = [](std::move_only_function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    };
    const auto injector = new_input_injector(testing::make_services(system, clock, false, refuse_thread),
                                             InputMode::Inject, kFullHd, 1.0);
    const testing::ThreadNamed named("test-control");
    inject_key(*injector, protocol::KeyEvent{.usage = 4, .down = true});
    inject_key(*injector, protocol::KeyEvent{.usage = 4, .down = false});
    // No flush here: without an injector thread, inject_key hands its batch over before it
    // returns, on the thread named above.
    const auto batches = system->take();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].thread, "test-control");
    EXPECT_EQ(batches[0].records, (std::vector<platform::InputRecord>{platform::KeyboardInput{.scan_code = 0x1E, .flags = 8}}));
    ASSERT_EQ(log.targeted_lines().size(), 1u);
    EXPECT_TRUE(log.targeted_lines()[0].starts_with("WARN corvane::input: input: no thread of its own to inject from (no thread:"))
        << log.targeted_lines()[0];
    EXPECT_TRUE(log.targeted_lines()[0].ends_with("); injecting where input arrives")) << log.targeted_lines()[0];
}

TEST(InputInjector, PlacingLetsGoOfAProgramsClipUnlessAHiddenPointerIsHeldOnItsDisplay) {
    struct Case {
        const char* what;
        std::optional<platform::ScreenRect> clip;
        std::optional<bool> showing;
        std::int32_t x, y;
        bool released;
    };
    // The clip's right and bottom edges lie outside it: in a clip of 800 x 600 the point (799,
    // 599) is inside and x 800 is not. A visible pointer's clip is let go when the target lies
    // outside it. A hidden pointer's clip is kept while it lies on the display given to
    // submit_place, even for a target beyond it, and let go when it lies on another, here from x
    // 1920 on.
    const Case cases[] = {
        {"no clip", std::nullopt, true, 1000, 100, false},
        {"inside a visible pointer's clip", platform::ScreenRect{0, 0, 800, 600}, true, 799, 599, false},
        {"outside a visible pointer's clip", platform::ScreenRect{0, 0, 800, 600}, true, 800, 100, true},
        {"outside a hidden pointer's clip on the display", platform::ScreenRect{0, 0, 800, 600}, false, 1000, 100, false},
        {"outside a hidden pointer's clip elsewhere", platform::ScreenRect{1920, 0, 3840, 1080}, false, 1000, 100, true},
        {"cursor information unreadable counts as hidden", platform::ScreenRect{0, 0, 800, 600}, std::nullopt, 1000, 100, false},
    };
    TestClock clock;
    for (const auto& c : cases) {
        auto system = std::make_shared<RecordingInput>();
        system->clip = c.clip;
        system->showing = c.showing;
        const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
        test::LogCapture log;
        submit_place(*injector, kFullHd.rect(), c.x, c.y);
        testing::flush(*injector);
        EXPECT_EQ(system->clip_releases, c.released ? 1 : 0) << c.what;
        if (c.released) {
            EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{fmt::format(
                                       "INFO corvane::input: input: let go of a program's hold on the pointer ({},{} {}x{}) for {},{}",
                                       c.clip->left, c.clip->top, c.clip->right - c.clip->left,
                                       c.clip->bottom - c.clip->top, c.x, c.y)})
                << c.what;
        } else {
            EXPECT_TRUE(log.targeted_lines().empty()) << c.what;
        }
        const auto batches = system->take();
        ASSERT_EQ(batches.size(), 1u) << c.what;
        EXPECT_EQ(std::get<MouseInput>(batches[0].records.at(0)).flags, 0xC001u);
    }
}

TEST(InputInjector, AbsoluteMovesAreFractionsOfTheVirtualScreen) {
    struct Case {
        platform::VirtualScreen screen;
        std::int32_t x, y;
        std::int32_t dx, dy;
    };
    // The offset from the screen's left or top edge is multiplied by 65535, divided by the size
    // less one so that the last pixel gives exactly 65535, and rounded to the nearest. On the
    // screen that starts at -1280 and is 3200 wide, x 0 is 1280 * 65535 / 3199 = 26222.2, sent as
    // 26222; y 0 is 200 * 65535 / 1279 = 10247.8, sent as 10248.
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 0, 0, 0, 0},
        {{0, 0, 1920, 1080}, 1919, 1079, 65535, 65535},
        {{0, 0, 1920, 1080}, 1000, 100, 34151, 6074},  // 1000 * 65535 / 1919, 100 * 65535 / 1079
        {{-1280, -200, 3200, 1280}, 0, 0, 26222, 10248},
        {{5, 5, 1, 1}, 5, 5, 0, 0},  // one pixel wide: divided by 1, not 0
        {{5, 5, 1, 1}, 6, 6, 65535, 65535},
    };
    TestClock clock;
    for (const auto& c : cases) {
        auto system = std::make_shared<RecordingInput>();
        system->screen = c.screen;
        const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
        submit_place(*injector, kFullHd.rect(), c.x, c.y);
        testing::flush(*injector);
        const auto batches = system->take();
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].records, (std::vector<platform::InputRecord>{MouseInput{
                                          .dx = c.dx, .dy = c.dy, .mouse_data = 0, .flags = 0xC001}}))
            << c.x << "," << c.y;
    }
}

TEST(InputInjector, DryRunCountsPointerMovesInOneLinePerHalfSecond) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::DryRun, kFullHd, 1.0);
    test::LogCapture log;
    // The half second counts from the injector's making: the fifth move comes 500 ms after that,
    // though only 400 ms after the first move, and writes the line. Five moves of (10, 1) from
    // (960, 540) give (1010, 545), the next five (1060, 550). Moves 11 and 12 get no line yet but
    // do show in the position asked for at the end.
    for (int i = 0; i < 12; ++i) {
        clock.advance(std::chrono::milliseconds(100));
        move_pointer_raw(*injector, 10, 1);
    }
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "INFO corvane::input: input (dry-run, not injected): 5 pointer move(s), now at (1010,545)",
                               "INFO corvane::input: input (dry-run, not injected): 5 pointer move(s), now at (1060,550)",
                           }));
    testing::flush(*injector);
    EXPECT_TRUE(system->take().empty());
    EXPECT_EQ(pointer_position(*injector), (platform::ScreenPoint{1080, 552}));
}

TEST(InputInjector, MoveOnlyMovesThePointerAndLogsKeys) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::MoveOnly, kFullHd, 1.0);
    test::LogCapture log;
    move_pointer_to(*injector, 0, 0);
    inject_key(*injector, protocol::KeyEvent{.usage = 4, .down = true, .modifiers = 1});
    testing::flush(*injector);
    const auto batches = system->take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].records, (std::vector<platform::InputRecord>{MouseInput{.flags = 0xC001}}));
    EXPECT_TRUE(testing::has_line(log.targeted_lines(), "INFO corvane::input: input (move-only, not injected): key usage 0x04 down mods=1"));
    // A key that was held back is not noted as held, so the session's end has no release to send
    // for it.
    EXPECT_TRUE(injector->state.held_keys.empty());
}

TEST(InputInjector, PointerPositionIsTheRealOneUnlessDryRun) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    system->set_cursor(platform::ScreenPoint{10, 20});
    // Both injectors have to finish their start read at (10, 20) before the pointer is moved on.
    // Dry-run then answers from its own state and stays there, while the injecting one asks the
    // system again and sees (30, 40).
    const auto injecting = testing::started_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
    const auto dry = testing::started_injector(testing::make_services(system, clock), InputMode::DryRun, kFullHd, 1.0);
    system->set_cursor(platform::ScreenPoint{30, 40});
    EXPECT_EQ(pointer_position(*injecting), (platform::ScreenPoint{30, 40}));
    EXPECT_EQ(pointer_position(*dry), (platform::ScreenPoint{10, 20}));
    // When the system gives no position, the injecting mode falls back on its state: 100.5 is
    // rounded up to 101, and a value that is not a number becomes 0.
    system->set_cursor(std::nullopt);
    injecting->state.x = 100.5;
    injecting->state.y = std::nan("");
    EXPECT_EQ(pointer_position(*injecting), (platform::ScreenPoint{101, 0}));
}

TEST(InputInjectorX11, TheModesThatInjectNothingLeaveTheServerAlone) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({}, why)) GTEST_SKIP() << why;
    for (const auto mode : {InputMode::MoveOnly, InputMode::DryRun}) {
        // Each mode has to start from the same place, as the move-only run leaves the pointer in
        // the middle. The take after it throws away whatever the warp itself sent to the recorder.
        desktop.recorder->warp_pointer(10, 10);
        desktop.recorder->take();
        TestClock clock;
        const auto injector = testing::started_injector(testing::make_services(desktop.system, clock), mode, kFullHd, 1.0);
        test::LogCapture log;
        inject_key(*injector, protocol::KeyEvent{.usage = 4, .down = true, .modifiers = 1});
        inject_text(*injector, "hi");
        inject_button(*injector, protocol::MouseButtonEvent{.button = protocol::MouseButton::Right, .down = true});
        inject_wheel(*injector, 0, 120);
        inject_scroll(*injector, 0, 100);
        inject_gesture(*injector, protocol::GestureEvent{.kind = protocol::GestureKind::Zoom, .value = 1, .phase = 1});
        // Leaves no line in either mode: move-only carries it out, and in dry-run the clock stands
        // still, so no summary of moves is due. The zoom gesture before it isn't among the
        // expected lines either.
        move_pointer_to(*injector, 32768, 32768);
        testing::flush(*injector);
        const auto mode_name = std::string(input_mode_name(mode));
        EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                                   "INFO corvane::input: input (" + mode_name + ", not injected): key usage 0x04 down mods=1",
                                   "INFO corvane::input: input (" + mode_name + ", not injected): text of 2 character(s)",
                                   "INFO corvane::input: input (" + mode_name +
                                       ", not injected): button Right down clicks=0 mods=0 at (10, 10)",
                                   "INFO corvane::input: input (" + mode_name + ", not injected): wheel dx=0 dy=120",
                                   "INFO corvane::input: input (" + mode_name + ", not injected): scroll dx=0.0 dy=100.0",
                               }));
        EXPECT_TRUE(desktop.recorder->take().empty()) << mode_name;
        EXPECT_TRUE(desktop.recorder->keys_down().empty());
        EXPECT_EQ(desktop.recorder->button_mask(), 0u);
        // Only the move-only mode moves the pointer.
        const auto moved = test::XInputRecorder::Point{960, 540};
        EXPECT_EQ(desktop.recorder->pointer() == moved, mode == InputMode::MoveOnly) << mode_name;
    }
}

}  // namespace
}  // namespace corvane::host

// The session's upkeep and switches on a real client session: the video paused while the window
// is minimised, the viewport sent once a resize settled, statistics once a second, the quality
// choice after its own settling, and the pointer position's units.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include <imgui.h>

#include "client_window/session_fixture.hpp"
#include "corvane/platform/hdr_output.hpp"
#include "corvane/platform/hdr_screen.hpp"
#include "support/log_capture.hpp"
#include "support/pulse.hpp"
#include "window/input_routing.hpp"
#include "window/session_toggles.hpp"
#include "window/session_upkeep.hpp"

namespace corvane::client::testing {
namespace {

using namespace std::chrono_literals;

// Each fraction goes through display_units and must give exactly the listed unit. Half of 65535 is
// 32767.5, so the expected 32768 fixes rounding to the nearest unit, the half upwards, where
// truncation would give 32767. Values beyond either end are held at 0 or 65535, infinity included.
// NaN compares false with everything, so a plain clamp need not catch it, yet it must still come
// out as 0.
TEST(SessionUpkeepRules, APositionIsSentInDisplayUnits) {
    struct Case {
        double fraction;
        std::uint16_t units;
    };
    const Case cases[] = {
        {1.0, 65535}, {1.0000001, 65535}, {-0.2, 0}, {0.5, 32768}, {0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 65535},
    };
    for (const Case& c : cases) EXPECT_EQ(display_units(c.fraction), c.units) << c.fraction;
}

TEST(SessionUpkeepRules, TheViewportAskedForKeepsWithinTheStreamLimits) {
    WindowOptions options;
    // With no picture rectangle in the layout, the area asked for follows from the window's size
    // less the 44 points of the bar.
    const TitleBarLayout window_layout{.picture = std::nullopt, .bar = PointRect{0, 0, 1920, 44}};
    // A 3840 × 2160 pixel picture area asks for 2560 × 1440, its shape kept.
    EXPECT_EQ(wanted_viewport(window_layout, 1920, 1080 + 44, false, 2.0f, options),
              (protocol::Viewport{2560, 1440, 2.0, "window"}));
    // 764 less the bar's 44 points leaves 720, and at one pixel per point 1280 × 720 needs no
    // reduction. The layout's bar is still 1920 wide here, so the width has to come from the
    // window's size.
    EXPECT_EQ(wanted_viewport(window_layout, 1280, 764, false, 1.0f, options),
              (protocol::Viewport{1280, 720, 1.0, "window"}));
}

TEST(SessionUpkeepRules, AnEdgeIsNearOnlyWithinSixPoints) {
    // The comparison is strict: 6 points is already too far, while 5.9 still counts as near.
    EXPECT_FALSE(edge_near(6, 300, 800, 600)) << "exactly 6 points from the left edge";
    EXPECT_EQ(edge_near(5.9f, 300, 800, 600), platform::ResizeEdge::Left);
    // The point is 1 away from both the right and the bottom edge, and two near edges give the
    // corner rather than either side.
    EXPECT_EQ(edge_near(799, 599, 800, 600), platform::ResizeEdge::BottomRight);
    EXPECT_EQ(edge_near(2, 2, 800, 600), platform::ResizeEdge::TopLeft);
    EXPECT_EQ(edge_near(400, 598, 800, 600), platform::ResizeEdge::Bottom);
    EXPECT_FALSE(edge_near(400, 300, 800, 600));
    // A negative distance is also below six, so being outside has to be ruled out separately.
    EXPECT_FALSE(edge_near(-1, 300, 800, 600)) << "outside the window";
}

class SessionUpkeep : public SessionTest {};

// Both messages belong to the change of state, not to the state itself. Three minimised frames
// must give one pause, and two restored frames one resume; sending at each frame would repeat
// them.
TEST_F(SessionUpkeep, MinimisingPausesTheVideoOnceAndRestoringResumesIt) {
    start_session();
    welcome({"mouse"});
    frame();
    // host_receives hands over what arrived since its last call, so this call discards the
    // messages of the opening and the checks below see only what minimising causes.
    host_receives();
    // Switched on by hand so that minimising has previews to stop; otherwise no
    // DisplayPreviewRequest would be expected.
    session()->previews_on = true;
    host_.window_state.minimised = true;
    frame();
    frame();
    frame();
    const auto paused = host_receives();
    EXPECT_EQ(paused.all<protocol::VideoPaused>(), (std::vector<protocol::VideoPaused>{{true}}));
    EXPECT_EQ(paused.all<protocol::DisplayPreviewRequest>(),
              (std::vector<protocol::DisplayPreviewRequest>{{false, std::nullopt, std::nullopt}}))
        << "the previews stop with the picture";
    EXPECT_FALSE(session()->previews_on);
    EXPECT_TRUE(paused.all<protocol::Viewport>().empty()) << "no viewport while minimised";

    host_.window_state.minimised = false;
    frame();
    frame();
    EXPECT_EQ(host_receives().all<protocol::VideoPaused>(), (std::vector<protocol::VideoPaused>{{false}}));
}

// Each change of size restarts the wait; the viewport wanted last goes 250 ms after it was first
// wanted, once.
TEST_F(SessionUpkeep, AResizeSendsOneViewportOnceItSettled) {
    start_session();
    welcome({"mouse"});
    frame();
    host_receives();
    SessionView& view = *session();
    auto& repaints = host_.recorded_repaints();
    const SteadyTime start = std::chrono::steady_clock::now();
    const protocol::Viewport first{1000, 700, 1.0, "window"};
    const protocol::Viewport second{1100, 700, 1.0, "window"};
    // Times are passed in, so nothing sleeps. The second size is first wanted at 100 ms, which
    // moves the due time from 250 to 350 ms. Asking for the same size again at 200 ms must not
    // move it further, or a steady window drawn at every frame would never send.
    settle_viewport(view, first, start, repaints);
    settle_viewport(view, second, start + 100ms, repaints);
    settle_viewport(view, second, start + 200ms, repaints);
    // 349 ms is 249 ms after the second size was first wanted, one short of the settling time.
    settle_viewport(view, second, start + 349ms, repaints);
    EXPECT_TRUE(host_receives().all<protocol::Viewport>().empty()) << "still settling";
    settle_viewport(view, second, start + 350ms, repaints);
    // After the send the same size is no longer a change, so even a call 550 ms later adds nothing
    // and leaves nothing pending.
    settle_viewport(view, second, start + 900ms, repaints);
    EXPECT_EQ(host_receives().all<protocol::Viewport>(), (std::vector<protocol::Viewport>{second}));
    EXPECT_FALSE(view.pending_viewport);
}

// A window too small for a picture asks nothing; its frames with a settled size ask once.
TEST_F(SessionUpkeep, ANarrowWindowAsksForNoViewport) {
    start_session();
    welcome({"mouse"});
    frame();
    host_receives();
    // Too narrow for a picture, so the frame below must also drop any wish left from the opening
    // frame. If it stayed pending, the sleep would let it settle and the following frames would
    // send it.
    host_.window_state.inner_width = 40;
    frame();
    // Longer than a settling: what was wanted before stays unsent.
    std::this_thread::sleep_for(kViewportSettling + 50ms);
    frame();
    frame();
    EXPECT_TRUE(host_receives().all<protocol::Viewport>().empty());

    host_.window_state.inner_width = 1000;
    std::vector<protocol::Viewport> sent;
    // This settling runs on the real clock, so frames are drawn until a viewport arrives. Each
    // poll takes the messages away from host_receives, which is why they are gathered in a list
    // outside the lambda.
    ASSERT_TRUE(frames_until([&] {
        frame();
        for (const auto& viewport : host_receives().all<protocol::Viewport>()) sent.push_back(viewport);
        return !sent.empty();
    }));
    EXPECT_EQ(sent.front().width, 1000);
    frame();
    frame();
    EXPECT_TRUE(host_receives().all<protocol::Viewport>().empty()) << "sent once";
}

TEST_F(SessionUpkeep, StatisticsLeaveOnceASecondWithTheirOverlayText) {
    start_session();
    welcome({"mouse", "clipboard"}, "windows");
    frame();
    host_receives();
    SessionView& view = *session();
    // The offsets count from the session's own stamp, so the report falls due at exactly 1000 ms
    // whatever time the opening took.
    const SteadyTime start = view.last_stats_at;
    // Sums over 30 pictures in one second: 30 / 1 s gives 30 fps, 60 / 30 gives 2.0 ms of decoding
    // and 300 / 30 gives an age of 10 ms.
    view.frames = 30;
    view.decode_ms_sum = 60;
    view.age_ms_sum = 300;
    report_statistics(view, start + 500ms);
    EXPECT_TRUE(host_receives().all<protocol::StatsReport>().empty());
    report_statistics(view, start + 1000ms);
    // Only 500 ms after the report just made, so it sends nothing. It must not move the stamp
    // either, or the call at 2000 ms would come too early.
    report_statistics(view, start + 1500ms);
    const auto reports = host_receives().all<protocol::StatsReport>();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0].fps.value(), 30.0);
    EXPECT_DOUBLE_EQ(reports[0].codec_ms.value(), 2.0);
    EXPECT_DOUBLE_EQ(reports[0].frame_age_ms.value(), 10.0);
    EXPECT_NE(view.stats_text.find("30 fps"), std::string::npos) << view.stats_text;
    EXPECT_NE(view.stats_text.find("age 10 ms  decode 2.0 ms"), std::string::npos) << view.stats_text;
    EXPECT_NE(view.stats_text.find("1280x720"), std::string::npos) << view.stats_text;
    // The count starts again with each report; left as it was, these 30 pictures would be counted
    // in the next second too.
    EXPECT_EQ(view.frames, 0u);

    // A second without pictures leaves the picture's times out.
    report_statistics(view, start + 2000ms);
    const auto quiet = host_receives().all<protocol::StatsReport>();
    ASSERT_EQ(quiet.size(), 1u);
    // With no pictures there is nothing to divide by, so the averages are absent rather than 0,
    // which would read as an instant decode.
    EXPECT_FALSE(quiet[0].codec_ms);
    EXPECT_FALSE(quiet[0].frame_age_ms);
}

TEST_F(SessionUpkeep, TheOverlaySaysWhenTheClipboardIsNotShared) {
    // The host offers the clipboard, so the option alone is what keeps it from being shared.
    start_session({"--host", "Den", "--no-clipboard"});
    welcome({"mouse", "clipboard"});
    frame();
    SessionView& view = *session();
    // One second past the last stamp makes the report due at once, without a wait.
    report_statistics(view, view.last_stats_at + 1s);
    EXPECT_NE(view.stats_text.find("clipboard not shared"), std::string::npos) << view.stats_text;
}

// A quality change followed by another 100 ms later sends one `quality`, 250 ms after the second.
TEST_F(SessionUpkeep, AQualityChoiceWaitsForTheLastChange) {
    start_session();
    welcome({"quality"});
    frame();
    host_receives();
    SessionView& view = *session();
    // The times are made up and lie an hour ahead of the real clock. Each call is handed its own,
    // so the 250 ms pass without sleeping.
    const SteadyTime start = std::chrono::steady_clock::now() + 1h;
    view.choices.bitrate = 8'000'000;
    view.quality_changed_at = start;
    apply_quality(view, false, start + 100ms);
    view.choices.resolution = 10;
    // The second change moves the stamp to 100 ms, so the choice falls due at 350 ms. Had the
    // first change's stamp counted, the call at 349 ms would already have sent.
    view.quality_changed_at = start + 100ms;
    apply_quality(view, false, start + 349ms);
    EXPECT_TRUE(host_receives().all<protocol::StreamQuality>().empty());
    apply_quality(view, false, start + 350ms);
    // Nothing changed since the send at 350 ms, so this call must add no second message.
    apply_quality(view, false, start + 400ms);
    EXPECT_EQ(host_receives().all<protocol::StreamQuality>(),
              (std::vector<protocol::StreamQuality>{{8'000'000, 0.25}}))
        << "10 % is raised to a quarter";

    // Whole resolution: no scale; forced, at once.
    view.choices.resolution = 100;
    view.quality_changed_at = start + 500ms;
    // The change and the call carry the same time, so no settling has passed and only the forced
    // flag lets the message go.
    apply_quality(view, true, start + 500ms);
    EXPECT_EQ(host_receives().all<protocol::StreamQuality>(),
              (std::vector<protocol::StreamQuality>{{8'000'000, std::nullopt}}));
}

TEST_F(SessionUpkeep, SoundTowardAHostWithoutItStartsNothing) {
    start_session({"--host", "Den", "--sound"});
    // The option asks for sound, but the welcome does not list "audio". That must be enough to
    // open no speaker and to send the host no Audio message.
    welcome({"mouse"});
    frame();
    host_receives();
    SessionView& view = *session();
    apply_sound(view);
    EXPECT_FALSE(view.speaker);
    EXPECT_TRUE(host_receives().all<protocol::Audio>().empty());
}

// The sound button's fill while the host's sound plays.
constexpr std::uint32_t kToggleOnFill = IM_COL32(38, 110, 230, 255);

// Without a sound server nothing plays: the sound button and the statistics say so, the host is
// not asked for sound, and the notice says why.
TEST_F(SessionUpkeep, WithoutASoundServerTheSoundShowsOffAndSaysWhy) {
    start_session({"--host", "Den", "--sound"});
    welcome({"audio"});
    frame();
    SessionView& view = *session();
    EXPECT_FALSE(view.speaker);
    EXPECT_FALSE(sound_playing(view));
    // ASSERT, because the next check reads through the optional and would be undefined on an empty
    // one.
    ASSERT_TRUE(view.notice);
    EXPECT_EQ(view.notice->text,
              "The host's sound cannot play: no default playback device: no sound server in this test");
    EXPECT_TRUE(host_receives().all<protocol::Audio>().empty()) << "the host is not asked for sound";
    // Counts the vertices drawn in the lit fill's colour, so the check is on what the last frame
    // showed and not on the session's flags.
    EXPECT_EQ(gui_->vertices_of_colour(kToggleOnFill), 0u) << "the sound button is not lit";
    report_statistics(view, view.last_stats_at + 1s);
    EXPECT_NE(view.stats_text.find("sound off"), std::string::npos) << view.stats_text;
}

// The window's own sound thread on a sound server of the test's: the button lights and the
// statistics say "sound on" once the host's sound plays.
class SessionUpkeepSound : public SessionTest {
protected:
    // GTEST_SKIP returns from SetUp, so without a sound server the base set-up and the test body
    // do not run. The sound system is exchanged before the base set-up, so whatever that prepares
    // already finds the real one.
    void SetUp() override {
        std::string why;
        if (!test::Pulse::shared(why)) GTEST_SKIP() << why;
        devices_->sound = SoundSystem{};
        SessionTest::SetUp();
    }
};

TEST_F(SessionUpkeepSound, TheHostsSoundShowsOnOnceItPlays) {
    start_session({"--host", "Den", "--sound"});
    welcome({"audio"});
    // Playing starts on another thread after an unknown delay, so frames are drawn until it does.
    // ASSERT stops the test there, as the checks below mean nothing without sound.
    ASSERT_TRUE(frames_until([&] { return sound_playing(*session()); }));
    // The condition turned true after the last frame was drawn, so one more frame is needed before
    // the button can show it.
    frame();
    EXPECT_FALSE(session()->notice);
    // However many frames the wait took, the host is asked for sound exactly once.
    EXPECT_EQ(host_receives().all<protocol::Audio>(), std::vector<protocol::Audio>{{true}});
    EXPECT_GT(gui_->vertices_of_colour(kToggleOnFill), 0u) << "the sound button is lit";
    report_statistics(*session(), session()->last_stats_at + 1s);
    EXPECT_NE(session()->stats_text.find("sound on"), std::string::npos) << session()->stats_text;
}

// What the window did with HDR views: the screen asked, outputs opened, clears and draws.
struct HdrJournal {
    // The answer given when the screen is asked; a test sets it to false to move the window off
    // HDR.
    bool screen_hdr = true;
    int screen_asked = 0;
    int opened = 0;
    // While set, each clear fails like a lost device. It is read at the call, so it also acts on
    // an output that is already open.
    bool fail_clear = false;
    std::vector<std::string> calls;
    std::size_t count(std::string_view call) const { return static_cast<std::size_t>(std::ranges::count(calls, call)); }
};

// An output without a device, which writes its clears and draws to a shared journal. The session
// owns and drops the output, so the counts have to live outside it to be read after a drop.
class JournalledHdrOutput final : public platform::HdrOutput {
public:
    explicit JournalledHdrOutput(std::shared_ptr<HdrJournal> journal) : journal_(std::move(journal)) {}
    Result<platform::ClientArea> client_area() override { return platform::ClientArea{0, 0, 1280, 720}; }
    void place(const platform::ClientArea&) override {}
    void show(bool) override {}
    Status resize(std::int32_t, std::int32_t) override { return {}; }
    Status clear() override {
        // Noted before the failure is decided, so a failed clear counts as well and a retry at
        // every frame would show in the count.
        journal_->calls.push_back("clear");
        if (journal_->fail_clear) return fail("the device was lost");
        return {};
    }
    // Making textures and mapping them both fail, so no picture can be uploaded through this
    // output; the tests here look at its clears alone.
    Status make_textures(std::uint32_t, std::uint32_t) override { return fail("no textures here"); }
    Result<platform::MappedTexture> map_staging() override { return fail("no textures here"); }
    void unmap_and_copy() override {}
    Status make_processor(std::uint32_t, std::uint32_t, std::int32_t, std::int32_t) override { return {}; }
    Status make_output_view() override { return {}; }
    Status draw(const platform::PixelRect&, const platform::PixelRect&) override {
        journal_->calls.push_back("draw");
        return {};
    }

private:
    std::shared_ptr<HdrJournal> journal_;
};

class SessionUpkeepHdr : public SessionTest {
protected:
    // The devices are replaced in the constructor, which googletest runs before SetUp, so the
    // session never sees the ones the base put there. journal_ is ready although declared further
    // down, since member initialisers run before the constructor's body. The lambdas hold their
    // own reference to the journal and not the fixture.
    SessionUpkeepHdr() {
        devices_->screen_is_hdr = [journal = journal_](std::uintptr_t) {
            ++journal->screen_asked;
            return journal->screen_hdr;
        };
        devices_->open_hdr_output = [journal = journal_](std::uintptr_t) -> Result<std::unique_ptr<platform::HdrOutput>> {
            ++journal->opened;
            return std::unique_ptr<platform::HdrOutput>(std::make_unique<JournalledHdrOutput>(journal));
        };
    }
    std::shared_ptr<HdrJournal> journal_ = std::make_shared<HdrJournal>();
};

TEST_F(SessionUpkeepHdr, TheScreenIsAskedAtMostOnceASecond) {
    start_session();
    welcome({"mouse"});
    SessionView& view = *session();
    // Ten seconds ahead, so no question asked while the session opened can still cover the first
    // call, which has to ask.
    const SteadyTime later = std::chrono::steady_clock::now() + 10s;
    const int before = journal_->screen_asked;
    choose_hdr_view(view, later);
    choose_hdr_view(view, later + 999ms);
    EXPECT_EQ(journal_->screen_asked, before + 1);
    // The limit is inclusive: 999 ms after the last question the old answer stands, and at a full
    // second the screen is asked again.
    choose_hdr_view(view, later + 1s);
    EXPECT_EQ(journal_->screen_asked, before + 2);
}

// The view comes with an HDR stream on an HDR screen and goes when either ends; after a failure
// it is dropped and not made again every frame, until the stream or the screen leaves HDR.
TEST_F(SessionUpkeepHdr, TheViewFollowsTheStreamAndTheScreenAndAFailureEndsItsRetries) {
    start_session();
    welcome({"mouse"});
    frame();
    SessionView& view = *session();
    EXPECT_FALSE(view.hdr_view) << "the stream is not HDR";
    EXPECT_EQ(journal_->opened, 0);

    // Set directly on the view, as no HDR picture is sent here; the next frame has to notice it.
    view.stream_hdr = true;
    frame();
    ASSERT_TRUE(view.hdr_view);
    EXPECT_EQ(journal_->opened, 1);
    // Made black, then presented black at each drawn frame until a picture comes.
    EXPECT_GE(journal_->count("clear"), 2u);

    // The next frame presents black again, and that clear now fails. The view must go within the
    // same frame.
    journal_->fail_clear = true;
    frame();
    EXPECT_FALSE(view.hdr_view) << "dropped after the failed present";
    // Taken after the drop. Equal counts two frames later show that no output was opened or
    // cleared in between.
    const auto clears = journal_->count("clear");
    frame();
    frame();
    EXPECT_EQ(journal_->opened, 1) << "not made again at every frame";
    EXPECT_EQ(journal_->count("clear"), clears);

    // Repairing the device alone is not what allows another try. The stream has to be seen without
    // HDR for a frame, which is why a frame is drawn between the two changes of stream_hdr.
    journal_->fail_clear = false;
    view.stream_hdr = false;
    frame();
    view.stream_hdr = true;
    frame();
    EXPECT_EQ(journal_->opened, 2) << "a new HDR stream tries again";
    ASSERT_TRUE(view.hdr_view);

    journal_->screen_hdr = false;
    // The time lies ahead because the screen is asked at most once a second; with the present time
    // the earlier answer could still stand and the view would stay.
    choose_hdr_view(view, std::chrono::steady_clock::now() + 10s);
    EXPECT_FALSE(view.hdr_view) << "the screen left HDR";
}

// This system's window: the X server shows no HDR, so an HDR stream is tone-mapped, said once.
TEST_F(SessionUpkeepHdr, WithoutAnHdrOutputTheStreamIsToneMappedAndThatIsSaidOnce) {
    // Puts the platform's own function back in place of the journalled one. The screen question
    // still goes to the journal, which answers yes, so opening is really tried and refused.
    devices_->open_hdr_output = platform::open_hdr_output;
    test::LogCapture log;
    start_session();
    welcome({"mouse"});
    SessionView& view = *session();
    view.stream_hdr = true;
    // Each of the five frames finds an HDR stream with no view, so a message tied to the frame
    // would appear up to five times.
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_FALSE(view.hdr_view);
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count(lines, std::string("WARN HDR: cannot be shown as HDR, tone-mapped instead: no HDR "
                                                    "output: the X server shows no HDR10 pictures")),
              1);
    // Asked directly, the platform's own screen check also denies HDR for this window.
    EXPECT_FALSE(platform::screen_is_hdr(*view.window_handle));
}

}  // namespace
}  // namespace corvane::client::testing

/*
 * Runs the covers' logic against fake windows whose timers move only when a test advances them,
 * then checks which covers stand, what is painted on them, which timers run and which lines are
 * logged. The fixture supplies the monitor list, the settings file and the capture-exclusion
 * answer through ports. A test changes these or calls covers_, lets the privacy thread catch up
 * with settle() or advance(), and only then looks at the windows. Reading the windows before that
 * would race with the thread. The final tests cover starts that fail and settings that change or
 * cannot be read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/privacy_covers.hpp"
#include "support/log_capture.hpp"
#include "state/settings_file.hpp"
#include "support/child_process.hpp"
#include "support/fake_cover_windows.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The right edge is computed, so left 1920 and width 1280 give 3200. The bottom is simply the
// height, which is right only while top is 0.
platform::Monitor monitor(std::uint32_t id, std::string name, std::int32_t left, std::int32_t width,
                          std::int32_t height) {
    platform::Monitor found;
    found.id = id;
    found.name = std::move(name);
    found.left = left;
    found.right = left + width;
    found.bottom = height;
    return found;
}

constexpr const char* kVirtualName = "VDD by MTT";
constexpr std::uint32_t kExcluded = 0x11;

class PrivacyCoversTest : public ::testing::Test {
protected:
    // The monitors stand side by side, at 0 to 1920, 1920 to 3200 and 3200 to 4200, so a left edge
    // is enough to tell which monitor a cover belongs to.
    PrivacyCoversTest() {
        monitors_ = {monitor(1, "DELL U2720Q", 0, 1920, 1080), monitor(2, "LG", 1920, 1280, 1024),
                     monitor(3, kVirtualName, 3200, 1000, 700)};
    }
    // The body of a destructor runs before any member is destroyed, so the windows are told to
    // quit while the list, the mutex and the ports' other sources still exist.
    ~PrivacyCoversTest() override { windows_->quit(); }

    // Takes the same lock as the monitor port, because the privacy thread may be listing monitors
    // while a test swaps the list.
    void set_monitors(Result<std::vector<platform::Monitor>> monitors) {
        const std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
    }

    // A session starts or ends as the session code does it.
    void session_starts(bool asks_for_covers) {
        // The count changes before the poke, so that the look the poke causes already finds the
        // new session.
        covers_.add_live_session();
        covers_.poke_covers(false);
        windows_->settle();
        // A refused start adds no request, so a PC without covers never has one counted.
        if (asks_for_covers && covers_.start_privacy_thread()) {
            // The new thread's first look is done before the request stands.
            windows_->settle();
            covers_.add_cover_request();
            covers_.poke_covers(false);
        }
        windows_->settle();
    }
    void session_ends(bool asked_for_covers) {
        // The session goes first and the thread settles before the request is withdrawn, so the
        // state between the two, a request without a session, is exercised as well.
        covers_.remove_live_session();
        covers_.poke_covers(false);
        windows_->settle();
        if (asked_for_covers) {
            covers_.remove_cover_request();
            covers_.poke_covers(false);
        }
        windows_->settle();
    }

    std::vector<std::int32_t> covered_lefts() const {
        std::vector<std::int32_t> lefts;
        for (const auto& cover : windows_->covers()) lefts.push_back(cover.left);
        return lefts;
    }

    // Keeps only the lines of the privacy target, so that tests can compare whole lists without
    // other parts' logging getting in.
    Lines lines() const {
        Lines found;
        for (const auto& line : log_.targeted_lines())
            if (line.find("corvane::privacy") != std::string::npos) found.push_back(line);
        return found;
    }

    test::LogCapture log_;
    std::mutex mutex_;
    Result<std::vector<platform::Monitor>> monitors_;
    std::shared_ptr<test::FakeCoverWindows> windows_ = std::make_shared<test::FakeCoverWindows>();
    SettingsFile settings_file_;
    // Atomic because a test writes it while the port may read it from another thread.
    std::atomic<bool> exclusion_supported_{true};
    // Declared last so that it is built after the members its ports use and destroyed before them.
    // The lambdas hold this, and the settings file is passed as a plain pointer.
    PrivacyCovers covers_{PrivacyCovers::Ports{windows_,
                                               [this]() -> Result<std::vector<platform::Monitor>> {
                                                   const std::lock_guard lock(mutex_);
                                                   // The result is copied out before the lock is
                                                   // released, so the caller never reads the shared
                                                   // list itself.
                                                   return monitors_;
                                               },
                                               kVirtualName, &settings_file_, [this] { return exclusion(); }}};

    platform::CaptureExclusion exclusion() const {
        if (exclusion_supported_) return {true};
        // This reason reappears in brackets in the warning that the test for an old Windows
        // expects.
        return {false, "it needs Windows 10 2004 or later"};
    }
};

TEST_F(PrivacyCoversTest, WithCoversOffAndNoClientAskingTheThreadNeverStarts) {
    session_starts(false);
    session_ends(false);
    // A running privacy thread owns one control window, so a count of zero shows that it was never
    // started.
    EXPECT_EQ(windows_->control_windows(), 0);
    EXPECT_TRUE(windows_->covers().empty());
    EXPECT_TRUE(lines().empty());
}

TEST_F(PrivacyCoversTest, AClientThatAsksGetsCoversThatComeDownFourSecondsAfterItsSession) {
    session_starts(true);
    EXPECT_EQ(windows_->control_windows(), 1);
    // Two covers: the virtual display is not covered.
    const auto covers = windows_->covers();
    ASSERT_EQ(covers.size(), 2u);
    EXPECT_EQ(covered_lefts(), (std::vector<std::int32_t>{0, 1920}));
    for (const auto& cover : covers) {
        EXPECT_TRUE(cover.shown);
        EXPECT_TRUE(cover.opaque);
        EXPECT_EQ(cover.affinity, kExcluded);
        EXPECT_EQ(cover.thread, "corvane-privacy");
    }
    EXPECT_EQ(covers[1].width, 1280);
    EXPECT_EQ(covers[1].height, 1024);
    EXPECT_EQ(windows_->timer(kRaiseTimer), 250ms);

    session_ends(true);
    EXPECT_EQ(windows_->covers().size(), 2u);
    EXPECT_EQ(windows_->timer(kHideTimer), 4000ms);
    // One millisecond short of the delay the covers must still stand; the next one completes 4000
    // and takes them down.
    windows_->advance(3999ms);
    EXPECT_EQ(windows_->covers().size(), 2u);
    windows_->advance(1ms);
    EXPECT_TRUE(windows_->covers().empty());
    EXPECT_FALSE(windows_->timer(kRaiseTimer));
    EXPECT_FALSE(windows_->timer(kHideTimer));
    EXPECT_EQ(lines(), (Lines{"INFO corvane::privacy: privacy: 2 screen(s) covered",
                              "INFO corvane::privacy: privacy: 0 screen(s) covered"}));
}

TEST_F(PrivacyCoversTest, CoversCalledForAgainWithinFourSecondsStayUp) {
    session_starts(true);
    const auto first = windows_->covers();
    session_ends(true);
    windows_->advance(2000ms);
    session_starts(true);
    EXPECT_FALSE(windows_->timer(kHideTimer));
    // Far beyond the first deadline, which had 2000 ms left, so the hide timer must have been
    // cancelled and not just put off.
    windows_->advance(10'000ms);
    const auto kept = windows_->covers();
    ASSERT_EQ(kept.size(), 2u);
    // The same id means that the window was kept, not closed and made again, which would have
    // bared the screen for a moment.
    EXPECT_EQ(kept[0].id, first[0].id);
}

TEST_F(PrivacyCoversTest, SwitchingTheChoiceOffTakesCoversDownAtOnceUnlessAClientAsked) {
    // The fields are covering, locking at the end and idle minutes, in that order. The client asks
    // for nothing here, so the covers come from the setting alone.
    covers_.apply_privacy_settings({true, false, 0});
    session_starts(false);
    EXPECT_EQ(windows_->covers().size(), 2u);
    covers_.apply_privacy_settings({false, false, 0});
    // Only settle() is called, with no time advanced, so the four-second delay does not apply to a
    // choice switched off.
    windows_->settle();
    EXPECT_TRUE(windows_->covers().empty());

    covers_.apply_privacy_settings({true, false, 0});
    windows_->settle();
    EXPECT_EQ(windows_->covers().size(), 2u);
    covers_.add_cover_request();
    covers_.apply_privacy_settings({false, false, 0});
    windows_->settle();
    EXPECT_EQ(windows_->covers().size(), 2u);
}

TEST_F(PrivacyCoversTest, CoversFollowMonitorsThatGoOrMove) {
    session_starts(true);
    const auto before = windows_->covers();
    auto moved = monitor(2, "LG", 1920, 1280, 1024);
    // Only the top edge moves and the id stays 2, so the existing cover must be moved and not
    // replaced. Monitor 1 is gone from the list and loses its cover.
    moved.top = 56;
    set_monitors(std::vector<platform::Monitor>{moved});
    windows_->display_change();
    windows_->settle();
    EXPECT_EQ(windows_->covers().size(), 2u);  // nothing before the 400 ms have passed
    windows_->advance(400ms);
    const auto after = windows_->covers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before[1].id);
    EXPECT_EQ(after[0].top, 56);
    EXPECT_FALSE(windows_->timer(kRetryTimer));
    EXPECT_EQ(lines().back(), "INFO corvane::privacy: privacy: 1 screen(s) covered");
}

TEST_F(PrivacyCoversTest, ACoverThatWouldShowInTheCaptureIsNeverLeftUp) {
    // Both faults are picked by left edge: display 1 gets a cover that does not take the affinity,
    // display 2 gets none at all. Each must yield its own warning and no count of covered screens.
    windows_->ignore_affinity_at(0);
    windows_->fail_cover_at(1920);
    session_starts(true);
    EXPECT_TRUE(windows_->covers().empty());
    EXPECT_EQ(lines(), (Lines{"WARN corvane::privacy: privacy: display 1 is not covered: the cover would not stay out "
                              "of the picture",
                              "WARN corvane::privacy: privacy: display 2 is not covered: Invalid window handle. (os "
                              "error 1400)"}));
}

TEST_F(PrivacyCoversTest, AMonitorListThatFailsIsAskedForAgain) {
    set_monitors(fail("no displays"));
    session_starts(true);
    EXPECT_TRUE(windows_->covers().empty());
    EXPECT_EQ(windows_->timer(kRetryTimer), 400ms);
    // The list is asked for at the start, at 400 ms and at 800 ms. The first two attempts fail and
    // warn, the third succeeds.
    windows_->advance(400ms);  // fails again
    set_monitors(std::vector<platform::Monitor>{monitor(7, "Solo", 0, 800, 600)});
    windows_->advance(400ms);
    EXPECT_EQ(covered_lefts(), (std::vector<std::int32_t>{0}));
    const auto warning = "WARN corvane::privacy: privacy: the monitors could not be listed (no displays); asking again";
    EXPECT_EQ(lines(), (Lines{warning, warning, "INFO corvane::privacy: privacy: 1 screen(s) covered"}));
}

TEST_F(PrivacyCoversTest, TheWordsGoAfterTenSecondsAndComeBackAtTheNextHeight) {
    session_starts(true);
    auto covers = windows_->covers();
    ASSERT_TRUE(covers[0].painted);
    // First time up: turn 1, a sixth of the height above the middle; 1080 / 32 = 33 high.
    EXPECT_EQ(*covers[0].painted, (platform::CoverPaint{true, "This PC is in use remotely", -180, 33}));
    // Whole-number division: 1024 / 6 gives 170 and 1024 / 32 gives 32. Both covers use the same
    // turn, as it counts times up and not covers.
    EXPECT_EQ(*covers[1].painted, (platform::CoverPaint{true, "This PC is in use remotely", -170, 32}));
    // Raised every quarter second meanwhile.
    const int raises = covers[0].raises;
    windows_->advance(9999ms);
    EXPECT_TRUE(windows_->covers()[0].painted->text);
    // 9999 / 250 is 39 whole raises; the fortieth falls on the same millisecond as the end of the
    // words.
    EXPECT_EQ(windows_->covers()[0].raises, raises + 39);
    windows_->advance(1ms);
    covers = windows_->covers();
    EXPECT_EQ(*covers[0].painted, platform::CoverPaint{});
    EXPECT_FALSE(windows_->timer(kWordsTimer));

    session_ends(true);
    windows_->advance(4000ms);
    session_starts(true);
    // The second time up is turn 2, the middle height, so the shift is 0.
    EXPECT_EQ(*windows_->covers()[0].painted, (platform::CoverPaint{true, "This PC is in use remotely", 0, 33}));
}

// The shift is (turn modulo 5, minus 2) sixths of the height: turn 0 gives -360 for 1080, and turn
// 5 wraps round to the same. The font is a thirty-second of the height, held between 16 and 96, so
// 511 / 32 = 15 is raised to 16 and 4320 / 32 = 135 is cut to 96.
TEST(PrivacyCoversCoverWords, FiveHeightsAndAFontThatFollowsTheCover) {
    EXPECT_EQ(cover_words(1080, 0).shift, -360);
    EXPECT_EQ(cover_words(1080, 3).shift, 180);
    EXPECT_EQ(cover_words(1080, 4).shift, 360);
    EXPECT_EQ(cover_words(1080, 5).shift, -360);
    EXPECT_EQ(cover_words(511, 1).font_height, 16);
    EXPECT_EQ(cover_words(512, 1).font_height, 16);
    EXPECT_EQ(cover_words(2160, 1).font_height, 67);
    EXPECT_EQ(cover_words(4320, 1).font_height, 96);
}

TEST_F(PrivacyCoversTest, AWindowsTooOldForCoversWarnsOnceAndStartsNothing) {
    exclusion_supported_ = false;
    EXPECT_FALSE(covers_.covers_supported());
    EXPECT_FALSE(covers_.start_privacy_thread());
    // The second refusal must not log again, since the list below holds a single warning.
    EXPECT_FALSE(covers_.start_privacy_thread());
    session_ends(false);
    EXPECT_EQ(windows_->control_windows(), 0);
    EXPECT_EQ(lines(), (Lines{"WARN corvane::privacy: privacy: this PC cannot leave a window out of the picture "
                              "(it needs Windows 10 2004 or later); the screens are not covered"}));
}

TEST_F(PrivacyCoversTest, NoWindowClassOrNoControlWindowMeansNoCoversEver) {
    windows_->set_register_failing(true);
    EXPECT_FALSE(covers_.start_privacy_thread());
    windows_->set_register_failing(false);
    // The first failure is final: registering would work now, yet the start is still refused and
    // no second warning appears.
    EXPECT_FALSE(covers_.start_privacy_thread());

    // A separate object with its own windows is needed, because covers_ has already given up.
    auto other_windows = std::make_shared<test::FakeCoverWindows>();
    other_windows->set_control_failing(true);
    PrivacyCovers other(PrivacyCovers::Ports{other_windows, [] { return Result<std::vector<platform::Monitor>>(); }, "",
                                             &settings_file_, [] { return platform::CaptureExclusion{true}; }});
    EXPECT_FALSE(other.start_privacy_thread());
    EXPECT_EQ(lines(), (Lines{"WARN corvane::privacy: privacy: no window class for the covers: Class already exists. (os error "
                              "1410)",
                              "WARN corvane::privacy: privacy: no window for the covers: Not enough memory resources "
                              "are available. (os error 8)"}));
}

TEST_F(PrivacyCoversTest, SettingsInForceAreLoggedOnlyWhenTheyChange) {
    covers_.apply_privacy_settings({false, true, 15});
    // Equal settings in a row add no line, so three calls leave two.
    covers_.apply_privacy_settings({false, true, 15});
    covers_.apply_privacy_settings({true, false, 0});
    windows_->settle();
    EXPECT_EQ(covers_.settings_in_force(), (Settings{true, false, 0}));
    // Switching covers on starts the thread, though no session runs yet.
    EXPECT_EQ(windows_->control_windows(), 1);
    EXPECT_TRUE(windows_->covers().empty());
    EXPECT_EQ(lines(), (Lines{"INFO corvane::privacy: privacy: screens not covered, locked when a session ends, "
                              "sessions ended after 15 idle minutes",
                              "INFO corvane::privacy: privacy: screens covered while connected, not locked when a "
                              "session ends, idle sessions kept"}));
}

TEST_F(PrivacyCoversTest, ASettingsFileThatCannotBeReadLeavesEveryChoiceOff) {
    test::TempFolder folder;
    covers_.load_privacy_settings(folder.path() / "missing.json");
    EXPECT_TRUE(lines().empty());
    // The first file read is the one later saves go to.
    EXPECT_EQ(settings_file_.recorded(), folder.path() / "missing.json");

    const auto broken = folder.path() / "settings.json";
    // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk
    // before it is loaded.
    std::ofstream(broken) << "{\"cover_screens\": tru";
    // Sets choices that differ from the defaults, so that the fall back to every choice off can be
    // seen. It logs the first of the three lines; the warning is the second.
    covers_.apply_privacy_settings({false, true, 3});
    covers_.load_privacy_settings(broken);
    EXPECT_EQ(covers_.settings_in_force(), Settings{});
    const auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[1].starts_with("WARN corvane::privacy: privacy: " + broken.string() + " could not be read ("))
        << all[1];
    EXPECT_TRUE(all[1].ends_with("); every choice is off")) << all[1];

    std::ofstream(broken, std::ios::trunc) << R"({"cover_screens": false, "lock_when_ended": true, "idle_minutes": 9})";
    covers_.load_privacy_settings(broken);
    EXPECT_EQ(covers_.settings_in_force(), (Settings{false, true, 9}));
}

}  // namespace
}  // namespace corvane::host

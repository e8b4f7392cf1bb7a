/*
 * Runs display_previews_round by hand, one round at a time, against fake windows whose screen is
 * one flat colour per display. The state is moved into each round and comes back with the pictures
 * the next round compares against, so a test must store the result before going on. Between rounds
 * the tests change colours, the monitor list or the settings, then read the previews queued on the
 * recording session. The session also records each sending of the display list, which happens in
 * every round, with previews on or off.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/log_capture.hpp"
#include "recording_window_session.hpp"
#include "session/display_previews.hpp"
#include "support/fake_top_level_windows.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;
using platform::ScreenRect;
using testing::RecordingWindowSession;

// Sets the id and the edges; the other fields keep their defaults.
Monitor display(std::uint32_t id, ScreenRect rect) {
    Monitor monitor;
    monitor.id = id;
    monitor.left = rect.left;
    monitor.top = rect.top;
    monitor.right = rect.right;
    monitor.bottom = rect.bottom;
    return monitor;
}

// Displays of 1920 x 1080, 100 x 80 and 3840 x 2160 side by side, each showing a colour the test
// changes.
class DisplayPreviews : public ::testing::Test {
protected:
    DisplayPreviews() {
        // The colour is found by the left edge of the copied area, so a copy that does not start
        // exactly at a display's left edge makes at() throw.
        windows_->set_screen([this](const ScreenRect& rect) { return colours_.at(rect.left); });
    }

    // The monitor list is read through this at call time, so a test can change monitors_ or
    // monitors_fail_ between rounds.
    WindowServices services() {
        return {.windows = windows_,
                .list_monitors = [this]() -> Result<std::vector<Monitor>> {
                    if (monitors_fail_) return fail("no displays");
                    return monitors_;
                },
                .follow_desktop = [] {},
                .times = {},
                .clock = {}};
    }

    // (id, width, height) of each preview queued since the last call.
    std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t>> sent() {
        // Takes the queued previews out of the session and adds their JPEG sizes to bytes_. Call
        // it before comparing bytes_ with the session's own total, also where the list itself is
        // of no interest.
        std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t>> out;
        for (const auto& preview : session_.take_of<protocol::DisplayPreview>()) {
            out.emplace_back(preview.id, preview.width, preview.height);
            bytes_ += preview.jpeg.size();
        }
        return out;
    }

    std::shared_ptr<test::FakeTopLevelWindows> windows_ = std::make_shared<test::FakeTopLevelWindows>();
    std::vector<Monitor> monitors_{display(1, {0, 0, 1920, 1080}), display(2, {1920, 0, 2020, 80}),
                                   display(3, {2020, 0, 5860, 2160})};
    std::map<std::int32_t, std::uint32_t> colours_{{0, 0x102030}, {1920, 0x405060}, {2020, 0x708090}};
    bool monitors_fail_ = false;
    std::uint64_t bytes_ = 0;
    // Stands after windows_ because members are initialised in order of declaration and services()
    // copies that pointer.
    RecordingWindowSession session_{services()};
    DisplayPreviewState state_{.settings = PreviewSettings{}, .pictures = {}};
};

TEST_F(DisplayPreviews, TheFirstRoundSendsEveryDisplayAtItsPreviewSize) {
    state_ = display_previews_round(session_, std::move(state_));
    using T = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;
    // Large displays shrink to 320 wide, and the 100x80 one is not enlarged.
    EXPECT_EQ(sent(), (std::vector<T>{{1, 320, 180}, {2, 100, 80}, {3, 320, 180}}));
    EXPECT_EQ(session_.preview_bytes(), bytes_);
    EXPECT_EQ(session_.display_list_sends(), std::vector<bool>{false}) << "the display list only when it changed";
    EXPECT_EQ(state_.pictures.size(), 3u);
    // Three bytes per pixel with no padding between rows: 320 x 180 x 3 = 172800.
    EXPECT_EQ(state_.pictures.at(1).size(), 320u * 180 * 3);

    state_.settings->max_width = 1000;
    // Without the old pictures every display counts as new, so all are sent again although no
    // colour changed.
    state_.pictures.clear();
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_EQ(sent(), (std::vector<T>{{1, 640, 360}, {2, 100, 80}, {3, 640, 360}})) << "640 pixels at most";
}

TEST_F(DisplayPreviews, LaterRoundsSendOnlyTheDisplaysThatChanged) {
    using T = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_EQ(sent().size(), 3u);

    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_TRUE(sent().empty()) << "nothing changed on screen";

    colours_[1920] = 0x40506A;  // a change of 10: not enough
    // Red goes from 0x70 to 0xF0, a change of 128, which is enough.
    colours_[2020] = 0xF08090;
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_EQ(sent(), (std::vector<T>{{3, 320, 180}}));
    EXPECT_EQ(session_.preview_bytes(), bytes_);
    EXPECT_EQ(session_.display_list_sends(), (std::vector<bool>{false, false, false}));
}

TEST_F(DisplayPreviews, ADisplayThatLeavesLosesItsPictureAndIsSentWhenItComesBack) {
    using T = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;
    state_ = display_previews_round(session_, std::move(state_));
    sent();
    const auto unplugged = monitors_.back();
    monitors_.pop_back();
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_TRUE(sent().empty());
    // Dropping the picture is what makes the display count as new on its return, with its colour
    // unchanged.
    EXPECT_EQ(state_.pictures.count(3), 0u);

    monitors_.push_back(unplugged);
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_EQ(sent(), (std::vector<T>{{3, 320, 180}}));

    monitors_fail_ = true;
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(state_.pictures.empty()) << "no display list: no display is listed";
}

TEST_F(DisplayPreviews, OffTheyOnlyKeepTheDisplayListCurrent) {
    state_ = display_previews_round(session_, std::move(state_));
    sent();
    // Empty settings mean previews are off.
    state_.settings.reset();
    colours_[0] = 0xFFFFFF;
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(state_.pictures.size(), 3u) << "the pictures stay for when previews come back";
    EXPECT_EQ(session_.display_list_sends().size(), 2u);
    // Still the three copies of the first round: with previews off the screen is not copied at
    // all.
    EXPECT_EQ(windows_->screen_copies().size(), 3u);
}

TEST_F(DisplayPreviews, ADisplayThatCannotBePicturedIsSkippedWithADebugLine) {
    using T = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;
    test::LogCapture log;
    // The failing display must not stop the round, as display 3 comes after it and still has to be
    // sent.
    windows_->fail_screen({1920, 0, 2020, 80});
    state_ = display_previews_round(session_, std::move(state_));
    EXPECT_EQ(sent(), (std::vector<T>{{1, 320, 180}, {3, 320, 180}}));
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "DEBUG corvane::session: preview: display 2: the screen could not be copied"}));
}

}  // namespace
}  // namespace corvane::host

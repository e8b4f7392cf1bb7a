#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/platform/monitors.hpp"
#include "support/display_fixture.hpp"
#include "support/eventually.hpp"
#include "support/x_drawing.hpp"
#include "video/capture_thread.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// How long a quiet screen is watched for pictures that should not come: several of the capture's
// idle waits and pacing periods.
constexpr auto kQuietSpell = 400ms;

// A display's capture on an X server of its own: pictures leave when the screen changed, once
// per change, and no faster than the encoder takes them.
class X11Capture : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        if (IsSkipped()) return;
        carve_three();
        drawing_ = test::XDrawing::open(server_->display());
        ASSERT_TRUE(drawing_);
        drawing_->fill(0, 0, 3840, 1080, 0, 0, 0);
        auto monitors = platform::list_monitors();
        ASSERT_TRUE(monitors) << monitors.error().chain_text();
        display_ = monitors->at(1);
    }

    Result<CaptureHandle> start(std::shared_ptr<std::atomic<std::uint64_t>> encoder_waiting = nullptr) {
        CaptureSettings settings;
        settings.display = display_;
        settings.output_width = 320;
        settings.output_height = 180;
        settings.frame_rate = 60;
        settings.encoder_waiting = std::move(encoder_waiting);
        settings.frame_sink = [this](CapturedFrame frame) {
            const std::lock_guard lock(mutex_);
            pictures_.push_back(std::move(std::get<FramePayload::Memory>(frame.payload.picture).bytes));
        };
        return spawn_test_capture_thread(std::move(settings));
    }

    std::size_t pictures() {
        const std::lock_guard lock(mutex_);
        return pictures_.size();
    }

    // The luma of the newest picture at that point of the 320x180 stream.
    int luma_at(int x, int y) {
        const std::lock_guard lock(mutex_);
        return pictures_.back().at(static_cast<std::size_t>(y) * 320 + static_cast<std::size_t>(x));
    }

    std::unique_ptr<test::XDrawing> drawing_;
    platform::Monitor display_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> pictures_;
};

TEST_F(X11Capture, AQuietScreenGivesNoPicturesAndAChangeGivesOne) {
    auto capture = start();
    ASSERT_TRUE(capture) << capture.error().chain_text();
    ASSERT_TRUE(test::eventually([&] { return pictures() == 1; }, 10s));
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pictures(), 1u);
    EXPECT_LT(luma_at(160, 90), 30);

    // The middle monitor's centre turns white; a change on the left monitor is none of its.
    drawing_->fill(10, 10, 100, 100, 255, 255, 255);
    drawing_->fill(1280 + 540, 260, 200, 200, 255, 255, 255);
    ASSERT_TRUE(test::eventually([&] { return pictures() == 2; }, 10s));
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pictures(), 2u);
    EXPECT_GT(luma_at(160, 90), 200);

    // The first image and the one change: the quiet spells read nothing.
    const auto stats = take_capture_stats(capture->shared());
    EXPECT_EQ(stats.changes, 2u);
}

TEST_F(X11Capture, APictureWaitsForTheEncoderToTakeTheOneBefore) {
    auto waiting = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto capture = start(waiting);
    ASSERT_TRUE(capture) << capture.error().chain_text();
    ASSERT_TRUE(test::eventually([&] { return pictures() == 1; }, 10s));

    // The encoder has not taken the first picture: the changes wait, unread, and then leave as
    // one picture showing the last of them.
    waiting->store(1);
    drawing_->fill(1280 + 540, 260, 200, 200, 128, 128, 128);
    std::this_thread::sleep_for(kQuietSpell);
    drawing_->fill(1280 + 540, 260, 200, 200, 255, 255, 255);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pictures(), 1u);

    waiting->store(0);
    ASSERT_TRUE(test::eventually([&] { return pictures() == 2; }, 10s));
    EXPECT_GT(luma_at(160, 90), 200);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pictures(), 2u);
}

}  // namespace
}  // namespace corvane::host

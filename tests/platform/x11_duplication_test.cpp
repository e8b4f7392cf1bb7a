#include <gtest/gtest.h>

#include "corvane/platform/monitors.hpp"
#include "linux/memory_graphics_device.hpp"
#include "support/display_fixture.hpp"
#include "support/x_drawing.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// LEFT 1280x720 at 0,0, MID 1280x720 at 1280,0, RIGHT 1280x1080 at 2560,0 of one X screen.
class X11Duplication : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        if (IsSkipped()) return;
        carve_three();
        drawing_ = test::XDrawing::open(server_->display());
        ASSERT_TRUE(drawing_);
        drawing_->fill(0, 0, 3840, 1080, 0, 0, 0);
    }

    Monitor monitor(std::uint32_t index) {
        auto monitors = list_monitors();
        EXPECT_TRUE(monitors) << monitors.error().chain_text();
        return monitors ? monitors->at(index) : Monitor{};
    }

    std::unique_ptr<DesktopDuplication> duplicate(const Monitor& display) {
        auto found = find_display_output(display);
        EXPECT_TRUE(found) << found.error().chain_text();
        if (!found) return nullptr;
        auto duplication = found->output->duplicate(device_, false);
        EXPECT_TRUE(duplication) << duplication.error().reason.chain_text();
        return duplication ? std::move(*duplication) : nullptr;
    }

    static std::array<int, 3> rgb_at(const GraphicsTexture& image, int x, int y) {
        const auto* p = image.bytes().data() + std::size_t(y) * image.row_pitch() + std::size_t(x) * 4;
        return {p[2], p[1], p[0]};
    }

    MemoryGraphicsDevice device_{AdapterLuid{0, 1}};
    std::unique_ptr<test::XDrawing> drawing_;
};

TEST_F(X11Duplication, GivesTheMonitorsPictureAtOnceThenOnlyChangesInIt) {
    const auto mid = monitor(1);
    ASSERT_EQ(mid.left, 1280);
    drawing_->fill(1280 + 100, 50, 200, 100, 200, 40, 90);
    auto duplication = duplicate(mid);
    ASSERT_TRUE(duplication);

    auto first = duplication->acquire_next_frame(0ms);
    ASSERT_TRUE(first) << first.error().reason.chain_text();
    ASSERT_TRUE(first->present_time && first->image);
    EXPECT_EQ(first->image->description(), (TextureDescription{1280, 720, TextureFormat::Bgra8}));
    EXPECT_EQ(rgb_at(*first->image, 150, 80), (std::array<int, 3>{200, 40, 90}));
    EXPECT_EQ(rgb_at(*first->image, 99, 80), (std::array<int, 3>{0, 0, 0}));
    duplication->release_frame();

    // Nothing changed: the wait runs out. A change on another monitor changes nothing here.
    auto quiet = duplication->acquire_next_frame(30ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().status, AcquireStatus::WaitTimeout);
    drawing_->fill(10, 10, 50, 50, 255, 255, 255);
    quiet = duplication->acquire_next_frame(30ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().status, AcquireStatus::WaitTimeout);

    drawing_->fill(1280 + 1000, 600, 20, 20, 17, 99, 201);
    auto changed = duplication->acquire_next_frame(5000ms);
    ASSERT_TRUE(changed) << changed.error().reason.chain_text();
    ASSERT_TRUE(changed->image);
    EXPECT_EQ(rgb_at(*changed->image, 1010, 610), (std::array<int, 3>{17, 99, 201}));
    EXPECT_EQ(rgb_at(*changed->image, 150, 80), (std::array<int, 3>{200, 40, 90}));
}

// A wait that leaves the screen unread: the change is reported without an image, and the read
// after it shows the screen as it is then, with every change since.
TEST_F(X11Duplication, ReportsAChangeUnreadAndReadsItOnceWhenAsked) {
    const auto mid = monitor(1);
    auto duplication = duplicate(mid);
    ASSERT_TRUE(duplication);
    EXPECT_TRUE(duplication->reads_on_demand());

    auto first = duplication->wait_for_change(0ms);
    ASSERT_TRUE(first) << first.error().reason.chain_text();
    EXPECT_TRUE(first->present_time);
    EXPECT_FALSE(first->image);

    drawing_->fill(1280 + 100, 50, 200, 100, 200, 40, 90);
    auto changed = duplication->wait_for_change(5000ms);
    ASSERT_TRUE(changed) << changed.error().reason.chain_text();
    EXPECT_TRUE(changed->present_time);
    EXPECT_FALSE(changed->image);
    drawing_->fill(1280 + 1000, 600, 20, 20, 17, 99, 201);

    auto read = duplication->acquire_next_frame(0ms);
    ASSERT_TRUE(read) << read.error().reason.chain_text();
    ASSERT_TRUE(read->image);
    EXPECT_EQ(rgb_at(*read->image, 150, 80), (std::array<int, 3>{200, 40, 90}));
    EXPECT_EQ(rgb_at(*read->image, 1010, 610), (std::array<int, 3>{17, 99, 201}));
    duplication->release_frame();

    // Both changes are in that one image: nothing is left to read.
    auto quiet = duplication->acquire_next_frame(30ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().status, AcquireStatus::WaitTimeout);
}

// The converter reads a picture in place, and the capture may start over (or lose its server)
// while the picture is still on its way: it stays whole until its last holder lets go.
TEST_F(X11Duplication, APictureOutlivesItsDuplicationAndItsServer) {
    drawing_->fill(1280 + 100, 50, 200, 100, 200, 40, 90);
    auto duplication = duplicate(monitor(1));
    ASSERT_TRUE(duplication);
    auto frame = duplication->acquire_next_frame(0ms);
    ASSERT_TRUE(frame) << frame.error().reason.chain_text();
    ASSERT_TRUE(frame->image);
    const auto image = frame->image;
    drawing_.reset();
    server_->kill_server();
    duplication.reset();
    EXPECT_EQ(rgb_at(*image, 150, 80), (std::array<int, 3>{200, 40, 90}));
    EXPECT_EQ(rgb_at(*image, 1279, 719), (std::array<int, 3>{0, 0, 0}));
}

TEST_F(X11Duplication, ReportsThePointerApartFromThePicture) {
    drawing_->move_pointer(3000, 500);
    auto duplication = duplicate(monitor(0));
    ASSERT_TRUE(duplication);
    auto first = duplication->acquire_next_frame(0ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->pointer_visible) << "the pointer is over RIGHT";

    drawing_->move_pointer(640, 360);
    auto moved = duplication->acquire_next_frame(5000ms);
    ASSERT_TRUE(moved) << moved.error().reason.chain_text();
    EXPECT_FALSE(moved->present_time) << "no new picture, only the pointer";
    EXPECT_FALSE(moved->image);
    EXPECT_TRUE(moved->pointer_updated);
    EXPECT_TRUE(moved->pointer_visible);
}

TEST_F(X11Duplication, LosesAccessWhenTheMonitorChanges) {
    auto duplication = duplicate(monitor(2));
    ASSERT_TRUE(duplication);
    ASSERT_TRUE(duplication->acquire_next_frame(0ms));
    remove("RIGHT");
    carve("RIGHT", "1280/340x720/190+2560+0");
    std::expected<DuplicatedFrame, AcquireFailure> result;
    for (int i = 0; i < 100; ++i) {
        result = duplication->acquire_next_frame(100ms);
        if (!result && result.error().status != AcquireStatus::WaitTimeout) break;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, AcquireStatus::AccessLost);

    // Set up again, the duplication reads the new size.
    auto again = duplicate(monitor(2));
    ASSERT_TRUE(again);
    auto frame = again->acquire_next_frame(0ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image->description().height, 720u);
}

TEST_F(X11Duplication, FailsWhenTheXServerGoesAway) {
    auto duplication = duplicate(monitor(1));
    ASSERT_TRUE(duplication);
    ASSERT_TRUE(duplication->acquire_next_frame(0ms));
    const std::string display = server_->display();
    drawing_.reset();  // a plain Xlib client: Xlib would end the test on the broken connection
    server_->kill_server();
    // Every look at the server after the loss (events, monitors, pointer, image) fails alike; the
    // geometry look comes once a second, so the waits run past it.
    std::expected<DuplicatedFrame, AcquireFailure> result;
    for (int i = 0; i < 30; ++i) {
        result = duplication->acquire_next_frame(100ms);
        if (!result && result.error().status != AcquireStatus::WaitTimeout) break;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, AcquireStatus::Failed);
    EXPECT_EQ(result.error().reason.message(), fmt::format("the X display {} is gone", display));
    // Asked again, it fails the same way; letting go of it sends nothing to the dead server.
    const auto again = duplication->acquire_next_frame(10ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, AcquireStatus::Failed);
    duplication.reset();
}

}  // namespace
}  // namespace corvane::platform

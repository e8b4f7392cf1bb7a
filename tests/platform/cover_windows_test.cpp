#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvane/platform/cover_windows.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// What the loop handed over, for the test thread to wait for.
class Recorder final : public CoverEvents {
public:
    void update(bool hide_now) override { add(hide_now ? "update hide" : "update"); }
    void timer(std::uint32_t id) override { add("timer " + std::to_string(id)); }
    void display_changed() override { add("display"); }
    CoverPaint paint(WindowId, std::int32_t height) override {
        add("paint " + std::to_string(height));
        return {};
    }

    void wait_for(const std::string& event) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }

private:
    void add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(CoverWindows, CoversOnThisSystemLiveInMemoryWithTheirTimersAndMessages) {
    const auto windows = system_cover_windows();
    ASSERT_TRUE(windows->register_class());
    const auto control = windows->create_control_window();
    ASSERT_TRUE(control);
    const auto cover = windows->create_cover(0, 0, 1920, 1080);
    ASSERT_TRUE(cover);
    ASSERT_TRUE(windows->make_opaque(*cover));
    ASSERT_TRUE(windows->set_display_affinity(*cover, 0x11));
    EXPECT_EQ(windows->display_affinity(*cover), 0x11u);

    Recorder recorder;
    std::thread loop([&] { windows->run_message_loop(recorder); });
    ASSERT_TRUE(windows->post_update(*control, true));
    recorder.wait_for("update hide");
    windows->show(*cover);
    recorder.wait_for("paint 1080");
    windows->set_timer(*control, 4, 1ms);
    recorder.wait_for("timer 4");
    windows->kill_timer(*control, 4);

    // The loop ends with its control window.
    windows->destroy(*control);
    loop.join();
    EXPECT_FALSE(windows->post_update(*control, false));
}

}  // namespace
}  // namespace corvane::platform

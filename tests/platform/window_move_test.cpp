// A move handed to the window manager (openbox on the test's own X server) while the window runs
// in this process: the window manager holds the pointer until the button goes up, so the window
// never hears of the release itself; it must still learn of it, or the toolkit keeps the button
// held and takes the user's next click for the end of the drag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <imgui.h>

#include "corvane/platform/native_window.hpp"
#include "support/window_desktop.hpp"
#include "support/x_drawing.hpp"
#include "support/x_keyboard.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Corvane - Moved";

// Starts the window manager's move as soon as the toolkit sees the button down, then waits
// (without asking for frames, as an idle window does) until it sees the button up.
class DragApp final : public WindowApp {
public:
    void update(WindowFrame& frame) override {
        if (!ready_) {
            repainter_ = frame.host.repainter();
            ready_ = true;
        }
        const bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
        if (down && !drag_started_) {
            frame.host.begin_drag();
            drag_started_ = true;
        } else if (drag_started_ && !down) {
            released_ = true;
        }
        if (done_ || ++frames_ > 5000) frame.host.close();
    }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {0.2f, 0.3f, 0.8f, 1.0f}; }

    // From the test's thread, once the window is ready: it closes at its next frame.
    void finish() {
        done_ = true;
        repainter_->request_repaint();
    }

    std::atomic<bool> ready_{false};
    std::atomic<bool> drag_started_{false};
    std::atomic<bool> released_{false};

private:
    std::shared_ptr<Repainter> repainter_;
    std::atomic<bool> done_{false};
    int frames_ = 0;
};

class Borrowed final : public WindowApp {
public:
    explicit Borrowed(DragApp& app) : app_(app) {}
    void update(WindowFrame& frame) override { app_.update(frame); }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return app_.clear_colour(); }

private:
    DragApp& app_;
};

class WindowMove : public test::WindowDesktopFixture {};

TEST_F(WindowMove, TheWindowLearnsOfTheReleaseThatEndedTheWindowManagersMove) {
    DragApp app;
    std::string why;
    auto pointer = test::XKeyboard::open(server_->display(), why);
    ASSERT_TRUE(pointer) << why;
    auto screen = test::XDrawing::open(server_->display());
    ASSERT_TRUE(screen);

    std::optional<test::XDrawing::Place> before;
    std::optional<test::XDrawing::Place> after;
    std::thread person([&] {
        if (!eventually([&] { return app.ready_ && (before = screen->find_window(kTitle)).has_value(); })) {
            ADD_FAILURE() << "the window did not show";
            if (app.ready_) app.finish();
            return;
        }
        const int x = before->x + before->width / 2;
        const int y = before->y + before->height / 2;
        pointer->move_pointer(x, y);
        pointer->press_button(1);
        EXPECT_TRUE(eventually([&] { return app.drag_started_.load(); }));
        std::this_thread::sleep_for(200ms);
        for (int step = 1; step <= 8; ++step) {
            pointer->move_pointer(x + 15 * step, y + 10 * step);
            std::this_thread::sleep_for(50ms);
        }
        pointer->release_button(1);
        eventually([&] {
            after = screen->find_window(kTitle);
            return app.released_.load() && after && after->x > before->x + 60;
        });
        app.finish();
    });
    const auto ran = run_native_window({.title = kTitle, .width = 320, .height = 240},
                                       [&](WindowHost&) -> std::unique_ptr<WindowApp> {
                                           return std::make_unique<Borrowed>(app);
                                       });
    person.join();
    ASSERT_TRUE(ran) << ran.error().chain_text();
    ASSERT_TRUE(app.drag_started_);
    ASSERT_TRUE(before && after);
    EXPECT_GT(after->x, before->x + 60) << "the window manager did not move the window";
    EXPECT_TRUE(app.released_) << "the toolkit still holds the button after the move";
}

}  // namespace
}  // namespace corvane::platform

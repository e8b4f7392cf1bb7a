// The window's facts as a frame sees them follow what the window manager (openbox on the test's
// own X server) and the pointer do: the window keeps them from its events instead of asking the
// server each frame, so a change it missed would stay unseen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <imgui.h>

#include "corvane/platform/native_window.hpp"
#include "support/window_desktop.hpp"
#include "support/x_drawing.hpp"
#include "support/x_keyboard.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStateTitle = "Corvane - State";

// Walks through the window's states, a step at a time, each once the frame sees the last one.
class StatesApp final : public WindowApp {
public:
    enum Step : int { Focus, Maximise, Unmaximise, Minimise, Restore, PointerIn, PointerOut, Done };

    void update(WindowFrame& frame) override {
        auto& host = frame.host;
        const WindowState state = host.state();
        const bool pointer_valid = ImGui::IsMousePosValid();
        const Step step = step_.load();
        if (step != Done && Clock::now() > step_deadline_) {
            failure_ = "step " + std::to_string(step) + " was never seen (focused " + std::to_string(state.focused) +
                       ", maximised " + std::to_string(state.maximised) + ", minimised " +
                       std::to_string(state.minimised) + ", pointer " + std::to_string(frame.input.pointer.has_value()) +
                       ", the toolkit's pointer " + std::to_string(pointer_valid) + ")";
            step_ = Done;
        }
        switch (step) {
            case Focus:
                if (state.focused) {
                    first_width_ = state.inner_width;
                    host.set_maximised(true);
                    next(Maximise);
                }
                break;
            case Maximise:
                if (state.maximised && state.inner_width > first_width_) {
                    host.set_maximised(false);
                    next(Unmaximise);
                }
                break;
            case Unmaximise:
                if (!state.maximised && state.inner_width == first_width_) {
                    host.minimise();
                    next(Minimise);
                }
                break;
            case Minimise:
                if (state.minimised) {
                    host.set_maximised(false);
                    next(Restore);
                }
                break;
            case Restore:
                if (!state.minimised) next(PointerIn);
                break;
            case PointerIn:
                if (frame.input.pointer && pointer_valid) next(PointerOut);
                break;
            case PointerOut:
                if (!frame.input.pointer && !pointer_valid) next(Done);
                break;
            case Done: host.close(); break;
        }
        host.repainter()->request_repaint_after(std::chrono::milliseconds(5));
    }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {0.2f, 0.3f, 0.8f, 1.0f}; }

    std::atomic<Step> step_{Focus};
    std::string failure_;

private:
    void next(Step step) {
        step_ = step;
        step_deadline_ = Clock::now() + 20s;
    }

    float first_width_ = 0;
    Clock::time_point step_deadline_ = Clock::now() + 20s;
};

class BorrowedStates final : public WindowApp {
public:
    explicit BorrowedStates(StatesApp& app) : app_(app) {}
    void update(WindowFrame& frame) override { app_.update(frame); }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return app_.clear_colour(); }

private:
    StatesApp& app_;
};

class WindowStateFacts : public test::WindowDesktopFixture {};

TEST_F(WindowStateFacts, FocusMaximisedMinimisedAndThePointerFollowTheWindowManagerAndTheServer) {
    StatesApp app;
    std::string why;
    auto pointer = test::XKeyboard::open(server_->display(), why);
    ASSERT_TRUE(pointer) << why;
    auto screen = test::XDrawing::open(server_->display());
    ASSERT_TRUE(screen);

    // The person moves the pointer over the window and away when the window is ready for it, and
    // again from where the window is now while the frame has not seen it (the window manager may
    // still be putting the window back when it is first looked for).
    std::thread person([&] {
        const auto moved_until = [&](StatesApp::Step next, bool inside) {
            while (app.step_ < next) {
                if (const auto place = screen->find_window(kStateTitle)) {
                    if (inside) pointer->move_pointer(place->x + place->width / 2, place->y + place->height / 2);
                    else pointer->move_pointer(place->x + place->width + 40, place->y + place->height + 40);
                }
                for (int n = 0; n < 50 && app.step_ < next; ++n) {
                    std::this_thread::sleep_for(10ms);
                }
            }
        };
        // The pointer may be over the window where it opens: the frame can be past the first move.
        if (!eventually([&] { return app.step_ >= StatesApp::PointerIn; })) return;
        moved_until(StatesApp::PointerOut, true);
        moved_until(StatesApp::Done, false);
    });
    const auto ran = run_native_window({.title = kStateTitle, .width = 320, .height = 240},
                                       [&](WindowHost&) -> std::unique_ptr<WindowApp> {
                                           return std::make_unique<BorrowedStates>(app);
                                       });
    person.join();
    ASSERT_TRUE(ran) << ran.error().chain_text();
    EXPECT_EQ(app.failure_, "") << "(steps: 0 focus, 1 maximised, 2 unmaximised, 3 minimised, 4 restored, "
                                   "5 pointer over the window, 6 pointer away)";
}

}  // namespace
}  // namespace corvane::platform

// The keyboard hook as the window starts it, on the system's grab of an X server of the test's
// own: keys typed through XTest reach the window's callback or the focused window by the hook's
// rule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/scoped_environment.hpp"
#include "support/x_input_recorder.hpp"
#include "support/x_keyboard.hpp"
#include "support/xvfb.hpp"
#include "window/keyboard_hook.hpp"

namespace corvane::client {
namespace {

using Keys = std::vector<std::pair<std::uint16_t, bool>>;
using Kind = test::XInputRecorder::Event::Kind;

class KeyboardHookX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = test::Xvfb::start({.width = 640, .height = 480}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        environment_.set("DISPLAY", xvfb_->display());
        window_ = test::XInputRecorder::open(xvfb_->display(), why);
        ASSERT_TRUE(window_) << why;
        keyboard_ = test::XKeyboard::open(xvfb_->display(), why);
        ASSERT_TRUE(keyboard_) << why;
    }

    HookKeyCallback callback() {
        return [this](std::uint16_t usage, bool down) {
            const std::lock_guard lock(mutex_);
            keys_.emplace_back(usage, down);
            arrived_.notify_all();
        };
    }

    // The keys handed to the window's callback once there are `count` (at most 10 s).
    Keys handed(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return keys_.size() >= count; });
        return keys_;
    }

    // The keys the focused window saw, once there are `count` (at most 10 s): a key let through
    // while the keyboard is still taken reaches it only after its decision.
    std::vector<std::pair<Kind, unsigned>> window_keys(std::size_t count = 0) {
        std::vector<std::pair<Kind, unsigned>> keys;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            for (const auto& event : window_->take()) keys.emplace_back(event.kind, event.detail);
            if (keys.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (keys.size() < count && std::chrono::steady_clock::now() < deadline);
        return keys;
    }

    std::unique_ptr<test::Xvfb> xvfb_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<test::XInputRecorder> window_;
    std::unique_ptr<test::XKeyboard> keyboard_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Keys keys_;
};

TEST_F(KeyboardHookX11Test, TheWindowsKeyGoesToTheHostAndAltTabOnlyWithSystemShortcuts) {
    auto hook = start_keyboard_hook(callback());
    ASSERT_TRUE(hook) << hook.error().chain_text();
    hook->set_take_system_keys(false);
    hook->set_active(true);

    keyboard_->tap(test::XKeyboard::kLeftSuper);
    EXPECT_EQ(handed(2), (Keys{{0xE3, true}, {0xE3, false}}));
    keyboard_->press(test::XKeyboard::kLeftAlt);
    keyboard_->tap(test::XKeyboard::kTab);
    keyboard_->release(test::XKeyboard::kLeftAlt);
    EXPECT_EQ(window_keys(4), (std::vector<std::pair<Kind, unsigned>>{{Kind::KeyDown, test::XKeyboard::kLeftAlt},
                                                                      {Kind::KeyDown, test::XKeyboard::kTab},
                                                                      {Kind::KeyUp, test::XKeyboard::kTab},
                                                                      {Kind::KeyUp, test::XKeyboard::kLeftAlt}}));

    hook->set_take_system_keys(true);
    keyboard_->press(test::XKeyboard::kLeftAlt);
    keyboard_->tap(test::XKeyboard::kTab);
    keyboard_->release(test::XKeyboard::kLeftAlt);
    EXPECT_EQ(handed(6), (Keys{{0xE3, true}, {0xE3, false}, {0xE2, true}, {0x2B, true}, {0x2B, false}, {0xE2, false}}));
    EXPECT_TRUE(window_keys().empty());
}

TEST_F(KeyboardHookX11Test, AnInactiveHookTakesNothingAndADroppedOneLetsAHeldKeyGo) {
    {
        auto hook = start_keyboard_hook(callback());
        ASSERT_TRUE(hook) << hook.error().chain_text();
        keyboard_->tap(test::XKeyboard::kLeftSuper);
        EXPECT_EQ(window_keys(2).size(), 2u);
        hook->set_active(true);
        keyboard_->press(test::XKeyboard::kRightSuper);
        EXPECT_EQ(handed(1), (Keys{{0xE7, true}}));
    }
    keyboard_->release(test::XKeyboard::kRightSuper);
    EXPECT_EQ(window_keys(1), (std::vector<std::pair<Kind, unsigned>>{{Kind::KeyUp, test::XKeyboard::kRightSuper}}));
}

}  // namespace
}  // namespace corvane::client

// The keyboard grab on a real X server of the test's own: keys typed through XTest either reach
// the focused window (the recorder's) or the grab's decision, by the scope, and a key the decision
// lets through still reaches the window.
#include "corvane/platform/keyboard_grab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/keys_down_elsewhere.hpp"
#include "linux/window_keys.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_environment.hpp"
#include "support/x_input_recorder.hpp"
#include "support/x_keyboard.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {
namespace {

using platform::GrabbedKey;
using platform::GrabScope;
using platform::KeyVerdict;
using Kind = XInputRecorder::Event::Kind;

// A grab running on a thread of its own, as "corvane-keys" runs it: it keeps every event it was
// asked to decide and answers with the test's verdict.
class RunningGrab {
public:
    explicit RunningGrab(std::shared_ptr<platform::KeyboardGrab> grab) : grab_(std::move(grab)) {
        thread_ = std::thread([this] { grab_->run([this](const GrabbedKey& key) { return decide(key); }); });
    }
    ~RunningGrab() {
        grab_->quit();
        thread_.join();
    }

    platform::KeyboardGrab& grab() { return *grab_; }

    void answer(std::function<KeyVerdict(const GrabbedKey&)> verdict) {
        const std::lock_guard lock(mutex_);
        verdict_ = std::move(verdict);
    }

    // Waits until `count` events have been decided (at most 10 s) and gives them all.
    std::vector<GrabbedKey> decided(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return keys_.size() >= count; });
        return keys_;
    }

    void quit_and_wait() {
        grab_->quit();
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([] {});
    }

private:
    KeyVerdict decide(const GrabbedKey& key) {
        const std::lock_guard lock(mutex_);
        keys_.push_back(key);
        arrived_.notify_all();
        return verdict_(key);
    }

    std::shared_ptr<platform::KeyboardGrab> grab_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<GrabbedKey> keys_;
    std::function<KeyVerdict(const GrabbedKey&)> verdict_ = [](const GrabbedKey&) { return KeyVerdict::Swallow; };
    std::thread thread_;
};

constexpr GrabbedKey kLeftWindowsDown{.virtual_key = 0x5B, .scan_code = 0x5B, .extended = true, .down = true};
constexpr GrabbedKey kLeftWindowsUp{.virtual_key = 0x5B, .scan_code = 0x5B, .extended = true, .down = false};

class KeyboardGrabTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = Xvfb::start({.width = 640, .height = 480}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        environment_.set("DISPLAY", xvfb_->display());
        recorder_ = XInputRecorder::open(xvfb_->display(), why);
        ASSERT_TRUE(recorder_) << why;
        keyboard_ = XKeyboard::open(xvfb_->display(), why);
        ASSERT_TRUE(keyboard_) << why;
    }

    std::unique_ptr<RunningGrab> start_grab() {
        auto grab = platform::install_keyboard_grab();
        if (!grab) {
            ADD_FAILURE() << grab.error().chain_text();
            return nullptr;
        }
        return std::make_unique<RunningGrab>(std::move(*grab));
    }

    // What the focused window saw once `count` events have come (at most 10 s): what the grab lets
    // through reaches it only after the decision.
    std::vector<XInputRecorder::Event> window_events(std::size_t count) {
        std::vector<XInputRecorder::Event> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            for (const auto& event : recorder_->take()) events.push_back(event);
            if (events.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return events;
    }

    // The keys the focused window saw, as (kind, keycode) pairs.
    std::vector<std::pair<Kind, unsigned>> window_keys() {
        std::vector<std::pair<Kind, unsigned>> keys;
        for (const auto& event : recorder_->take()) keys.emplace_back(event.kind, event.detail);
        return keys;
    }

    std::unique_ptr<Xvfb> xvfb_;
    ScopedEnvironment environment_;
    std::unique_ptr<XInputRecorder> recorder_;
    std::unique_ptr<XKeyboard> keyboard_;
};

TEST_F(KeyboardGrabTest, AGrabOfNothingLeavesEveryKeyToTheWindow) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    keyboard_->tap(XKeyboard::kLeftSuper);
    keyboard_->tap(XKeyboard::kA);
    EXPECT_EQ(window_keys(), (std::vector<std::pair<Kind, unsigned>>{{Kind::KeyDown, XKeyboard::kLeftSuper},
                                                                      {Kind::KeyUp, XKeyboard::kLeftSuper},
                                                                      {Kind::KeyDown, XKeyboard::kA},
                                                                      {Kind::KeyUp, XKeyboard::kA}}));
    EXPECT_TRUE(running->decided(0).empty());
}

TEST_F(KeyboardGrabTest, TheWindowsKeysScopeTakesTheSuperKeysAndNothingElse) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->grab().set_scope(GrabScope::WindowsKeys);
    keyboard_->tap(XKeyboard::kLeftSuper);
    const auto keys = running->decided(2);
    EXPECT_EQ(keys, (std::vector<GrabbedKey>{kLeftWindowsDown, kLeftWindowsUp}));
    keyboard_->tap(XKeyboard::kA);
    keyboard_->press(XKeyboard::kRightSuper);
    const auto more = running->decided(3);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[2], (GrabbedKey{.virtual_key = 0x5C, .scan_code = 0x5C, .extended = true, .down = true}));
    keyboard_->release(XKeyboard::kRightSuper);
    running->decided(4);
    EXPECT_EQ(window_keys(), (std::vector<std::pair<Kind, unsigned>>{{Kind::KeyDown, XKeyboard::kA},
                                                                      {Kind::KeyUp, XKeyboard::kA}}));
}

TEST_F(KeyboardGrabTest, TheAllKeysScopeTakesAltTabFromTheDesktop) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->grab().set_scope(GrabScope::AllKeys);
    keyboard_->press(XKeyboard::kLeftAlt);
    keyboard_->tap(XKeyboard::kTab);
    keyboard_->release(XKeyboard::kLeftAlt);
    const auto keys = running->decided(4);
    EXPECT_EQ(keys, (std::vector<GrabbedKey>{
                        {.virtual_key = 0xA4, .scan_code = 0x38, .down = true},
                        {.virtual_key = 0x09, .scan_code = 0x0F, .down = true},
                        {.virtual_key = 0x09, .scan_code = 0x0F, .down = false},
                        {.virtual_key = 0xA4, .scan_code = 0x38, .down = false},
                    }));
    EXPECT_TRUE(window_keys().empty());
}

// Keys the decision lets through: a Super press that started the passive grab is replayed to
// the window; a key under the whole keyboard's grab is sent to it.
TEST_F(KeyboardGrabTest, KeysLetThroughReachTheFocusedWindow) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->answer([](const GrabbedKey&) { return KeyVerdict::Pass; });
    running->grab().set_scope(GrabScope::WindowsKeys);
    keyboard_->tap(XKeyboard::kLeftSuper);
    running->decided(1);
    auto seen = window_events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::KeyDown);
    EXPECT_EQ(seen[0].detail, XKeyboard::kLeftSuper);
    EXPECT_FALSE(seen[0].sent) << "replayed as the server's own event";
    EXPECT_EQ(seen[1].kind, Kind::KeyUp);

    running->grab().set_scope(GrabScope::AllKeys);
    keyboard_->tap(XKeyboard::kB);
    running->decided(3);
    seen = window_events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::KeyDown);
    EXPECT_EQ(seen[0].detail, XKeyboard::kB);
    EXPECT_TRUE(seen[0].sent);
    EXPECT_EQ(seen[1].kind, Kind::KeyUp);
    EXPECT_EQ(seen[1].detail, XKeyboard::kB);
}

// The release of a swallowed key comes to the grab even after the scope let go of the keyboard;
// only then does the keyboard go back to the desktop.
TEST_F(KeyboardGrabTest, AKeyHeldWhenTheScopeNarrowsIsTakenUntilItsRelease) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->grab().set_scope(GrabScope::AllKeys);
    keyboard_->press(XKeyboard::kB);
    running->decided(1);
    running->grab().set_scope(GrabScope::Nothing);
    keyboard_->release(XKeyboard::kB);
    const auto keys = running->decided(2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[1].down);
    running->grab().set_scope(GrabScope::Nothing);
    keyboard_->tap(XKeyboard::kC);
    EXPECT_EQ(window_keys(), (std::vector<std::pair<Kind, unsigned>>{{Kind::KeyDown, XKeyboard::kC},
                                                                      {Kind::KeyUp, XKeyboard::kC}}));
}

TEST_F(KeyboardGrabTest, EndingTheGrabGivesAHeldKeysReleaseToTheWindow) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->grab().set_scope(GrabScope::WindowsKeys);
    keyboard_->press(XKeyboard::kLeftSuper);
    running->decided(1);
    running->quit_and_wait();
    keyboard_->release(XKeyboard::kLeftSuper);
    EXPECT_EQ(window_keys(), (std::vector<std::pair<Kind, unsigned>>{{Kind::KeyUp, XKeyboard::kLeftSuper}}));
}

TEST_F(KeyboardGrabTest, PauseReadsAsAWindowsHookSeesIt) {
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->grab().set_scope(GrabScope::AllKeys);
    keyboard_->tap(XKeyboard::kPause);
    keyboard_->tap(XKeyboard::kRightAlt);
    EXPECT_EQ(running->decided(4), (std::vector<GrabbedKey>{
                                       {.virtual_key = 0x13, .scan_code = 0x45, .down = true},
                                       {.virtual_key = 0x13, .scan_code = 0x45, .down = false},
                                       {.virtual_key = 0xA5, .scan_code = 0x38, .extended = true, .down = true},
                                       {.virtual_key = 0xA5, .scan_code = 0x38, .extended = true, .down = false},
                                   }));
}

// Keys down as the window got the focus, before the grab took the keyboard for it, follow the
// window's rule: Z held there repeats into no decision (the window drops its repeats, as it
// does its own), and Shift held there is decided as going down just before the first key that
// uses it, B, and as going up when it is let go.
TEST_F(KeyboardGrabTest, KeysHeldBeforeTheWindowHadTheFocusFollowTheWindowsRule) {
    constexpr unsigned kLeftShift = 50;
    constexpr unsigned kZ = 52;
    keyboard_->press(kLeftShift);
    keyboard_->press(kZ);
    std::array<unsigned char, 32> down{};
    for (const unsigned keycode : {kLeftShift, kZ}) down[keycode / 8] |= static_cast<unsigned char>(1u << (keycode % 8));
    // The window got the focus with them down, and lets go of everything as the test ends.
    platform::window_keys().step([&](platform::KeysDownElsewhere& rule) {
        rule.focus_in();
        rule.key_map(down);
    });
    struct FocusLeaves {
        ~FocusLeaves() {
            platform::window_keys().step([](platform::KeysDownElsewhere& rule) { rule.focus_out(false); });
        }
    } const focus_leaves;
    auto running = start_grab();
    ASSERT_TRUE(running);
    running->grab().set_scope(GrabScope::AllKeys);
    // Long enough for Z to repeat (Xvfb waits 660 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    keyboard_->tap(XKeyboard::kB);
    keyboard_->release(kZ);
    keyboard_->release(kLeftShift);
    EXPECT_EQ(running->decided(5), (std::vector<GrabbedKey>{
                                       {.virtual_key = 0xA0, .scan_code = 0x2A, .down = true},
                                       {.virtual_key = 0x42, .scan_code = 0x30, .down = true},
                                       {.virtual_key = 0x42, .scan_code = 0x30, .down = false},
                                       {.virtual_key = 0x5A, .scan_code = 0x2C, .down = false},
                                       {.virtual_key = 0xA0, .scan_code = 0x2A, .down = false},
                                   }));
}

TEST_F(KeyboardGrabTest, AnotherProgramsGrabOfTheSuperKeyRefusesTheInstall) {
    ASSERT_TRUE(keyboard_->grab_key(XKeyboard::kLeftSuper));
    const auto grab = platform::install_keyboard_grab();
    ASSERT_FALSE(grab);
    EXPECT_TRUE(grab.error().chain_text().starts_with(
        "the X server refused the keyboard grab: the Windows keys are taken: BadAccess"))
        << grab.error().chain_text();
}

TEST_F(KeyboardGrabTest, AKeyboardHeldByAnotherProgramIsReportedOnceAndTakenWhenFree) {
    LogCapture log;
    auto running = start_grab();
    ASSERT_TRUE(running);
    {
        std::string why;
        auto other = XKeyboard::open(xvfb_->display(), why);
        ASSERT_TRUE(other) << why;
        ASSERT_TRUE(other->grab_keyboard());
        running->grab().set_scope(GrabScope::AllKeys);
        EXPECT_TRUE(log.has("WARN keyboard: the X server refused the keyboard grab: another program has grabbed the "
                            "keyboard"))
            << ::testing::PrintToString(log.lines());
    }
    // The other program is gone; the grab is asked for again within a second.
    for (int attempt = 0; attempt < 100; ++attempt) {
        keyboard_->tap(XKeyboard::kA);
        if (!running->decided(0).empty()) break;
        recorder_->take();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(running->decided(1).empty());
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("WARN keyboard:"); }), 1);
}

TEST(KeyboardGrabInstall, NoDisplayIsARefusal) {
    ScopedEnvironment environment;
    environment.unset("DISPLAY");
    const auto grab = platform::install_keyboard_grab();
    ASSERT_FALSE(grab);
    EXPECT_EQ(grab.error().chain_text(), "the X server refused the keyboard grab: no X display: DISPLAY is not set");
}

}  // namespace
}  // namespace corvane::test

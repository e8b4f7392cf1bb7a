// The keyboard hook: its rule for each key, typed into a scripted grab on the hook's own thread;
// its start, end and one-per-process slot; and the system-shortcuts switch over it.
#include "window/keyboard_hook.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "corvane/base/thread_name.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_keyboard_grab.hpp"

namespace corvane::client {
namespace {

using platform::GrabbedKey;
using platform::GrabScope;
using platform::KeyVerdict;

// `extended` tells apart keys that share a scan code: `kLeftAlt` and `kRightAlt` both carry 0x38,
// and only the right one sets it.
constexpr GrabbedKey press(std::uint16_t virtual_key, std::uint16_t scan_code, bool extended = false) {
    return {.virtual_key = virtual_key, .scan_code = scan_code, .extended = extended, .down = true};
}
// Works on a copy, so the constants stay presses. Scan code and `extended` are kept, which makes
// the result the release of that same key.
constexpr GrabbedKey release(GrabbedKey key) {
    key.down = false;
    return key;
}
// Leaves `down` alone: `injected(kLeftWindows)` is still a press, and differs from the typed one
// in this flag only.
constexpr GrabbedKey injected(GrabbedKey key) {
    key.injected = true;
    return key;
}

constexpr GrabbedKey kLeftWindows = press(0x5B, 0x5B, true);
constexpr GrabbedKey kRightWindows = press(0x5C, 0x5C, true);
constexpr GrabbedKey kLeftAlt = press(0xA4, 0x38);
constexpr GrabbedKey kTab = press(0x09, 0x0F);
constexpr GrabbedKey kA = press(0x41, 0x1E);
constexpr GrabbedKey kPause = press(0x13, 0x45);
// Has a scan code of its own, 0x21D. The rule table expects it to be swallowed without the window
// hearing of it, unlike the right Alt that comes with it.
constexpr GrabbedKey kAltGrCtrl = press(0xA2, 0x21D);
constexpr GrabbedKey kRightAlt = press(0xA5, 0x38, true);
constexpr GrabbedKey kNoUsage = press(0x07, 0x00);

// What the hook handed the window, with the thread it came on.
struct KeyLog {
    // The callback runs on the hook's thread while the test reads from its own, so both sides
    // lock.
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, bool>> keys;
    // `take()` does not clear this, so it gathers the thread of each key handed over during a
    // whole test.
    std::vector<std::string> threads;

    // The callback holds a bare `this`: the log has to outlive any hook it was given to.
    HookKeyCallback callback() {
        return [this](std::uint16_t usage, bool down) {
            const std::lock_guard lock(mutex);
            keys.emplace_back(usage, down);
            threads.push_back(current_thread_name());
        };
    }
    // Empties the log as it reads, so each call returns just the keys handed over since the last
    // one.
    std::vector<std::pair<std::uint16_t, bool>> take() {
        const std::lock_guard lock(mutex);
        return std::exchange(keys, {});
    }
};

class KeyboardHookTest : public ::testing::Test {
protected:
    // Uses the fixture's one grab and one slot, so a second call succeeds only once the hook from
    // the first has ended.
    Result<KeyboardHook> start() { return start_keyboard_hook(keys_.callback(), test::install_scripted(grab_), slot_); }

    // A slot for each test, in place of the process-wide one that `start_keyboard_hook` falls back
    // on, keeps a hook in one test from blocking another's.
    std::shared_ptr<HookSlot> slot_ = std::make_shared<HookSlot>();
    KeyLog keys_;
    std::shared_ptr<test::ScriptedKeyboardGrab> grab_ = std::make_shared<test::ScriptedKeyboardGrab>();
};

// Verdict and `handed` are separate checks: Swallow with an empty `handed` means the key reaches
// neither this computer nor the window's callback.
struct Step {
    GrabbedKey key;
    KeyVerdict verdict;
    std::vector<std::pair<std::uint16_t, bool>> handed;  // what the window gets for it
};

// The steps of a case run in order through one hook, so a release is judged with its press already
// seen. `what` only labels failures.
struct RuleCase {
    const char* what;
    bool active;
    bool system_keys;
    std::vector<Step> steps;
};

const std::vector<RuleCase>& rule_cases() {
    static const std::vector<RuleCase> cases = {
        {"inactive, the Windows key stays here", false, true, {{kLeftWindows, KeyVerdict::Pass, {}}}},
        {"the Windows keys go to the host without system shortcuts", true, false,
         {{kLeftWindows, KeyVerdict::Swallow, {{0xE3, true}}},
          {release(kLeftWindows), KeyVerdict::Swallow, {{0xE3, false}}},
          {kRightWindows, KeyVerdict::Swallow, {{0xE7, true}}},
          {release(kRightWindows), KeyVerdict::Swallow, {{0xE7, false}}}}},
        {"Alt+Tab acts here without system shortcuts", true, false,
         {{kLeftAlt, KeyVerdict::Pass, {}}, {kTab, KeyVerdict::Pass, {}}, {release(kTab), KeyVerdict::Pass, {}},
          {release(kLeftAlt), KeyVerdict::Pass, {}}}},
        {"Alt+Tab goes to the host with system shortcuts", true, true,
         {{kLeftAlt, KeyVerdict::Swallow, {{0xE2, true}}}, {kTab, KeyVerdict::Swallow, {{0x2B, true}}},
          {release(kTab), KeyVerdict::Swallow, {{0x2B, false}}},
          {release(kLeftAlt), KeyVerdict::Swallow, {{0xE2, false}}}}},
        {"injected keys are never swallowed", true, true,
         {{injected(kLeftWindows), KeyVerdict::Pass, {}}, {injected(kTab), KeyVerdict::Pass, {}}}},
        {"Pause has a usage of its own", true, true,
         {{kPause, KeyVerdict::Swallow, {{0x48, true}}}, {release(kPause), KeyVerdict::Swallow, {{0x48, false}}}}},
        {"AltGr's extra Ctrl is swallowed silently, its right Alt sent", true, true,
         {{kAltGrCtrl, KeyVerdict::Swallow, {}}, {kRightAlt, KeyVerdict::Swallow, {{0xE6, true}}},
          {release(kAltGrCtrl), KeyVerdict::Swallow, {}}, {release(kRightAlt), KeyVerdict::Swallow, {{0xE6, false}}}}},
        {"AltGr stays here without system shortcuts", true, false,
         {{kAltGrCtrl, KeyVerdict::Pass, {}}, {kRightAlt, KeyVerdict::Pass, {}}}},
        {"a key without a usage passes", true, true, {{kNoUsage, KeyVerdict::Pass, {}}}},
    };
    return cases;
}

// Runs each case on a hook and a grab of its own, so no held key carries over. The slot is shared,
// so each start also needs the hook of the case before to have let go of it at the end of the loop
// body.
TEST_F(KeyboardHookTest, EachKeyIsDecidedByTheRule) {
    for (const auto& c : rule_cases()) {
        auto grab = std::make_shared<test::ScriptedKeyboardGrab>();
        auto hook = start_keyboard_hook(keys_.callback(), test::install_scripted(grab), slot_);
        ASSERT_TRUE(hook) << hook.error().chain_text();
        hook->set_take_system_keys(c.system_keys);
        hook->set_active(c.active);
        for (const auto& step : c.steps) {
            // The log is read right after `type()` returns, so the test counts on the callback
            // having run by then. For Tab with system shortcuts on, that means Swallow and {0x2B,
            // true} already in the log.
            EXPECT_EQ(grab->type(step.key), step.verdict) << c.what << ", key " << step.key.virtual_key;
            EXPECT_EQ(keys_.take(), step.handed) << c.what << ", key " << step.key.virtual_key;
        }
    }
    // Checked after the loop, when the last hook is gone and nothing adds to the list any more.
    for (const auto& thread : keys_.threads) EXPECT_EQ(thread, "corvane-keys");
}

// The press passed, so this computer believes A is down. Swallowing the release just because the
// hook has become active would leave the key stuck here, and the host would get a release without
// a press.
TEST_F(KeyboardHookTest, AKeyPressedBeforeTheHookWasActiveIsReleasedHere) {
    auto hook = start();
    ASSERT_TRUE(hook);
    EXPECT_EQ(grab_->type(kA), KeyVerdict::Pass);
    hook->set_active(true);
    EXPECT_EQ(grab_->type(release(kA)), KeyVerdict::Pass);
    EXPECT_TRUE(keys_.take().empty());
}

// The host was told that Tab went down, so it must also be told that it came up. Both flags are
// turned off in between, and either alone would make a fresh press of Tab pass.
TEST_F(KeyboardHookTest, ASwallowedPressHasItsReleaseSwallowedWhateverChangedBetween) {
    auto hook = start();
    ASSERT_TRUE(hook);
    hook->set_active(true);
    EXPECT_EQ(grab_->type(kTab), KeyVerdict::Swallow);
    hook->set_take_system_keys(false);
    hook->set_active(false);
    EXPECT_EQ(grab_->type(release(kTab)), KeyVerdict::Swallow);
    EXPECT_EQ(keys_.take(), (std::vector<std::pair<std::uint16_t, bool>>{{0x2B, true}, {0x2B, false}}));
    // The flag was cleared by the release: the next release of the key passes.
    EXPECT_EQ(grab_->type(release(kTab)), KeyVerdict::Pass);
}

// A new hook is inactive but set to take system keys, so the first `set_active(true)` asks for
// AllKeys at once. Exactly three scopes are expected: starting the hook asks for none.
TEST_F(KeyboardHookTest, TheGrabFollowsTheFlags) {
    auto hook = start();
    ASSERT_TRUE(hook);
    EXPECT_FALSE(hook->is_active());
    hook->set_active(true);
    EXPECT_TRUE(hook->is_active());
    hook->set_take_system_keys(false);
    hook->set_active(false);
    EXPECT_EQ(grab_->scopes(), (std::vector<GrabScope>{GrabScope::AllKeys, GrabScope::WindowsKeys, GrabScope::Nothing}));
}

TEST_F(KeyboardHookTest, ASecondHookIsRefusedAndTheFirstGoesOn) {
    auto first = start();
    ASSERT_TRUE(first);
    first->set_active(true);
    // The second start gets a grab of its own, so the refusal can come only from the occupied
    // slot, and `grab_` still belongs to the first hook.
    auto second = start_keyboard_hook(keys_.callback(), test::install_scripted(std::make_shared<test::ScriptedKeyboardGrab>()), slot_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain_text(), "the keyboard is already taken by this program");
    EXPECT_EQ(grab_->type(kLeftWindows), KeyVerdict::Swallow);
}

// The inner block ends the hook between press and release. The log then holds the press alone:
// ending the hook hands over no release, and neither does the one that follows.
TEST_F(KeyboardHookTest, DroppingTheHookLetsAHeldKeysReleaseThrough) {
    {
        auto hook = start();
        ASSERT_TRUE(hook);
        hook->set_active(true);
        EXPECT_EQ(grab_->type(kLeftWindows), KeyVerdict::Swallow);
    }
    // With the hook gone the rule is asked directly. A slot without a hook passes the key.
    EXPECT_EQ(keyboard_hook_proc(release(kLeftWindows), *slot_), KeyVerdict::Pass);
    EXPECT_EQ(keys_.take(), (std::vector<std::pair<std::uint16_t, bool>>{{0xE3, true}}));
    // The slot is free again.
    auto again = start();
    EXPECT_TRUE(again);
}

// A hook that outlives whoever started it on a slot (a window dropped after its test's fixture let
// go of the slot) ends on that slot: it frees the slot's record once, and the slot with it.
TEST_F(KeyboardHookTest, AHookKeepsItsSlotUntilItEnds) {
    auto started = start();
    ASSERT_TRUE(started);
    // Moved into an optional so that `reset()` can end the hook at a chosen point. `started` stays
    // in scope, so the expiry checks below also need the move to leave no reference to the slot
    // behind.
    std::optional<KeyboardHook> hook(std::move(*started));
    hook->set_active(true);
    // Weak pointers watch the slot and its record without keeping them alive. After
    // `slot_.reset()` the hook alone holds the slot.
    const std::weak_ptr<HookSlot> slot = slot_;
    const std::weak_ptr<HookRecord> record = slot_->record;
    slot_.reset();
    ASSERT_FALSE(slot.expired());
    EXPECT_EQ(grab_->type(kLeftWindows), KeyVerdict::Swallow);
    EXPECT_EQ(grab_->type(release(kLeftWindows)), KeyVerdict::Swallow);
    hook.reset();
    EXPECT_TRUE(slot.expired());
    EXPECT_TRUE(record.expired()) << "the record is let go of with the slot";
    EXPECT_EQ(keys_.take(), (std::vector<std::pair<std::uint16_t, bool>>{{0xE3, true}, {0xE3, false}}));
}

// Two ways to fail: an installer that returns an error has its text passed on unchanged, while one
// that throws is reported by a general text, without the exception's "out of memory".
TEST_F(KeyboardHookTest, AFailedStartLeavesNothingInstalled) {
    struct Case {
        const char* what;
        GrabInstaller install;
        std::string error;
    };
    const Case cases[] = {
        {"refused", test::install_scripted(grab_, "the X server refused the keyboard grab: BadAccess"),
         "the X server refused the keyboard grab: BadAccess"},
        {"the thread ended without a word",
         []() -> Result<std::shared_ptr<platform::KeyboardGrab>> { throw std::runtime_error("out of memory"); },
         "the keyboard hook's thread ended"},
    };
    for (const auto& c : cases) {
        auto hook = start_keyboard_hook(keys_.callback(), c.install, slot_);
        ASSERT_FALSE(hook) << c.what;
        EXPECT_EQ(hook.error().chain_text(), c.error) << c.what;
        // A record left behind would make the next start fail as already taken, both in this loop
        // and in the last line of the test.
        EXPECT_FALSE(slot_->record) << c.what;
    }
    EXPECT_FALSE(grab_->ran());
    EXPECT_TRUE(start());
}

// Both calls leave out the slot, so `start_keyboard_hook` and `keyboard_hook_proc` have to meet on
// the same default one. The second start is refused there even though its grab is new.
TEST_F(KeyboardHookTest, TheProcessHasOneSlot) {
    auto hook = start_keyboard_hook(keys_.callback(), test::install_scripted(grab_));
    ASSERT_TRUE(hook);
    hook->set_active(true);
    EXPECT_EQ(keyboard_hook_proc(kRightWindows), KeyVerdict::Swallow);
    auto other = start_keyboard_hook(keys_.callback(), test::install_scripted(std::make_shared<test::ScriptedKeyboardGrab>()));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().chain_text(), "the keyboard is already taken by this program");
}

// ---- the system-shortcuts switch ----

class KeyboardHookSwitchTest : public KeyboardHookTest {
protected:
    // Each call builds new ports over the same grab, slot and logs, as separate calls from a
    // window would. Without `refusal` the installer succeeds; with it, the start fails with that
    // text.
    SystemKeysPorts ports(std::optional<std::string> refusal = {}) {
        return SystemKeysPorts{.key_feed = keys_.callback(),
                               .show_notice = [this](std::string text) { notices_.push_back(std::move(text)); },
                               .install = test::install_scripted(grab_, std::move(refusal)),
                               .slot = slot_};
    }

    test::LogCapture log_;
    std::vector<std::string> notices_;
    // Declared last and so destroyed first: a hook still held by the view ends while the logs its
    // callbacks write to exist.
    SystemKeysView view_;
};

TEST_F(KeyboardHookSwitchTest, TurningSystemShortcutsOnTwiceShowsTheNoticeOnce) {
    set_system_keys(view_, true, ports());
    set_system_keys(view_, true, ports());
    EXPECT_TRUE(view_.system_keys);
    ASSERT_TRUE(view_.keyboard_hook);
    EXPECT_EQ(notices_, std::vector<std::string>{"System shortcuts go to the host. Control+Alt+K takes them back."});
    EXPECT_TRUE(log_.has("INFO system keys on"));
    view_.keyboard_hook->set_active(true);
    EXPECT_EQ(grab_->type(kTab), KeyVerdict::Swallow);

    set_system_keys(view_, false, ports());
    EXPECT_EQ(notices_.back(), "System shortcuts stay on this computer (the Windows key still goes to the host).");
    EXPECT_TRUE(log_.has("INFO system keys off"));
    // Turning the switch off keeps the hook running and active. It only narrows what is taken, so
    // A passes while the Windows key is still swallowed.
    EXPECT_EQ(grab_->type(kA), KeyVerdict::Pass);
    EXPECT_EQ(grab_->type(kLeftWindows), KeyVerdict::Swallow);
}

TEST_F(KeyboardHookSwitchTest, AtTheWelcomeTheHookStartsWithTheViewsChoiceAndShowsNothing) {
    ASSERT_TRUE(ensure_keyboard_hook(view_, ports()));
    // Passing the view's own value changes nothing, hence no notice. The view starts with system
    // keys off and a bare hook with them on, so the WindowsKeys scope below shows that the view's
    // choice reached the hook.
    set_system_keys(view_, view_.system_keys, ports());
    EXPECT_TRUE(notices_.empty());
    view_.keyboard_hook->set_active(true);
    EXPECT_EQ(grab_->scopes().back(), GrabScope::WindowsKeys);
    EXPECT_EQ(grab_->type(kTab), KeyVerdict::Pass);
    EXPECT_EQ(grab_->type(kLeftWindows), KeyVerdict::Swallow);
    // The ports would refuse the keyboard, yet the call succeeds: a view that has a hook keeps it
    // and the installer is not run.
    EXPECT_TRUE(ensure_keyboard_hook(view_, ports("not asked again")));
}

// The switch falls back to off when the hook cannot start, so the view never claims shortcuts it
// does not take. The user gets a plain notice, and the exact reason goes to the log.
TEST_F(KeyboardHookSwitchTest, AKeyboardThatCannotBeTakenKeepsTheShortcutsHere) {
    set_system_keys(view_, true, ports("the X server refused the keyboard grab: BadAccess"));
    EXPECT_FALSE(view_.system_keys);
    EXPECT_FALSE(view_.keyboard_hook);
    EXPECT_EQ(notices_,
              std::vector<std::string>{"The system's shortcuts stay on this computer: the keyboard could not be taken."});
    EXPECT_TRUE(log_.has("WARN keyboard: the X server refused the keyboard grab: BadAccess"));
    EXPECT_FALSE(log_.has("INFO system keys on"));
}

}  // namespace
}  // namespace corvane::client

/*
 * Runs the watch that follows a close request against fake windows and a virtual clock, so its
 * timing can be checked exactly and without real waiting. A test schedules changes to the windows
 * at moments after the start; each sleep of the watch moves the clock on and applies the change
 * due then, so the next look finds it. The returned value tells how the close went, and the
 * elapsed time or the number of sleeps tells at which look it was decided.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "desktop/window_close.hpp"
#include "support/fake_top_level_windows.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using platform::WindowHandle;

// Virtual time for the watch: each sleep moves the clock on and then runs what the test
// scheduled for that moment.
class SteppedClock {
public:
    // Both functions capture this, so the SteppedClock must outlive the WaitClock it hands out and
    // stay at its address.
    WaitClock clock() {
        return {.now = [this] { return now_; },
                .sleep =
                    [this](Clock::duration duration) {
                        now_ += duration;
                        ++sleeps_;
                        // The match is exact: an action runs only when a sleep ends on its very
                        // moment. With steps of 40 ms, one set for 120 ms runs in the third sleep,
                        // and one set for 100 ms would not run.
                        if (const auto found = at_.find(now_ - start_); found != at_.end()) found->second();
                    }};
    }
    void at(Clock::duration since_start, std::function<void()> action) { at_[since_start] = std::move(action); }
    int sleeps() const { return sleeps_; }
    Clock::duration elapsed() const { return now_ - start_; }

private:
    // Declared before now_, which is initialised from it.
    const Clock::time_point start_ = Clock::time_point(std::chrono::hours(5));
    Clock::time_point now_ = start_;
    std::map<Clock::duration, std::function<void()>> at_;
    int sleeps_ = 0;
};

class WindowCloseWatch : public ::testing::Test {
protected:
    WindowCloseWatch() { windows_.add({.handle = 0x10, .title = "Editor"}); }

    std::optional<WindowClose> watch() { return watch_window_close(windows_, WindowHandle{0x10}, {}, time_.clock()); }

    test::FakeTopLevelWindows windows_;
    SteppedClock time_;
};

TEST_F(WindowCloseWatch, AWindowThatClosesGivesNothing) {
    time_.at(120ms, [&] { windows_.remove(0x10); });
    EXPECT_EQ(watch(), std::nullopt);
    EXPECT_EQ(time_.elapsed(), 120ms) << "seen at the third look, 40 ms apart";
}

TEST_F(WindowCloseWatch, AWindowThatIsNoLongerListedCountsAsClosed) {
    // The window still exists here; losing its title is enough to end the watch.
    time_.at(40ms, [&] { windows_.change(0x10, [](auto& w) { w.title.clear(); }); });
    EXPECT_EQ(watch(), std::nullopt);
}

TEST_F(WindowCloseWatch, AWindowThatIsNotListedAtOnceIsNotWatched) {
    windows_.remove(0x10);
    EXPECT_EQ(watch(), std::nullopt);
    // The first look comes before the first sleep.
    EXPECT_EQ(time_.sleeps(), 0);
}

TEST_F(WindowCloseWatch, AProgramThatAsksFirstGivesItsDialog) {
    // Its owner is not the watched window, so it must not be taken for the dialog.
    windows_.add({.handle = 0x30, .title = "Unrelated", .owner = 0x99});
    time_.at(80ms, [&] {
        windows_.change(0x10, [](auto& w) { w.enabled = false; });
        // The chain is 0x22, owned by 0x21, owned by 0x10. The hidden link is passed through but
        // is not itself the answer.
        windows_.add({.handle = 0x21, .title = "hidden helper", .visible = false, .owner = 0x10});
        windows_.add({.handle = 0x22, .title = "Save changes?", .owner = 0x21});
    });
    const auto result = watch();
    EXPECT_EQ(result, (WindowClose{WindowHandle{0x22}, true, true})) << "a shown window whose owners lead to it";
    EXPECT_EQ(time_.elapsed(), 80ms);
}

TEST_F(WindowCloseWatch, AHungProgramThatAsksIsNotResponsive) {
    windows_.change(0x10, [](auto& w) {
        w.enabled = false;
        w.hung = true;
    });
    windows_.add({.handle = 0x22, .title = "Save changes?", .owner = 0x10});
    EXPECT_EQ(watch(), (WindowClose{WindowHandle{0x22}, true, false}));
    EXPECT_EQ(time_.sleeps(), 0);
}

TEST_F(WindowCloseWatch, AWindowThatStaysGivesItselfAfter800Milliseconds) {
    // 800 ms in steps of 40 ms makes the 20 sleeps.
    EXPECT_EQ(watch(), (WindowClose{WindowHandle{0x10}, false, true}));
    EXPECT_EQ(time_.elapsed(), 800ms);
    EXPECT_EQ(time_.sleeps(), 20);
}

TEST_F(WindowCloseWatch, ADisabledWindowWithoutADialogIsWatchedToTheEnd) {
    // Being disabled does not end the watch early; a shown window owned by it is needed too.
    windows_.change(0x10, [](auto& w) { w.enabled = false; });
    EXPECT_EQ(watch(), (WindowClose{WindowHandle{0x10}, false, true}));
    EXPECT_EQ(time_.elapsed(), 800ms);
}

TEST_F(WindowCloseWatch, AHungProgramThatKeepsItsWindowIsNotResponsive) {
    windows_.change(0x10, [](auto& w) { w.hung = true; });
    EXPECT_EQ(watch(), (WindowClose{WindowHandle{0x10}, false, false}));
}

}  // namespace
}  // namespace corvane::host

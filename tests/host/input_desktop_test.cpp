/*
 * Checks how threads follow the desktop that is showing, with a fake station that tracks open
 * handles and the desktop each thread is on. follow_input_desktop moves the thread that calls it,
 * while the desktop's name and generation belong to the follower and are shared by its threads.
 * The tests therefore run their steps on threads with names, which also appear in the warnings.
 * Following has to be switched on first, and a thread that ends goes back to its first desktop and
 * gives up its handle.
 */
#include <gtest/gtest.h>

#include "corvane/base/thread_name.hpp"
#include "desktop/input_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/fake_input_desktops.hpp"

namespace corvane::host {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kNowOnDefault = "INFO corvane::desktop: input: now on the Default desktop";

class InputDesktopTest : public ::testing::Test {
protected:
    // A new InputDesktop does not follow until told to; the test of that state makes one of its
    // own.
    InputDesktopTest() { follower_.set_follow_enabled(true); }

    // Runs `body` on a thread of its own with that name, and waits for the thread to end.
    static void on_thread(std::string name, std::function<void()> body) {
        // Capturing body by reference holds because join returns only after the thread has ended.
        // By then the thread's clean-up has run too, so the caller can check the station for it.
        auto thread = start_thread(std::move(name), [&body] { body(); });
        thread.join();
    }

    // Shared with the follower, so a test steers the same station the follower asks. It must be
    // declared before follower_, which is built from it.
    std::shared_ptr<test::FakeInputDesktops> station_ = std::make_shared<test::FakeInputDesktops>();
    InputDesktop follower_{station_};
    test::LogCapture log_;
};

// A follower that is switched off reports the default desktop although it has read no name.
TEST_F(InputDesktopTest, NotFollowingOpensNoDesktopAndLogsNothing) {
    InputDesktop idle(station_);
    on_thread("corvane-input", [&] { idle.follow_input_desktop(); });
    EXPECT_EQ(station_->opens(), 0u);
    EXPECT_TRUE(log_.targeted_lines().empty());
    EXPECT_TRUE(idle.on_default_desktop());
    EXPECT_EQ(idle.desktop_name(), "");
}

// The generation counts changes of the desktop and not calls: 1 after two calls on Default, 2 for
// Winlogon and 3 for DEFAULT.
TEST_F(InputDesktopTest, EachChangeOfTheDesktopShowingIsLoggedOnce) {
    on_thread("corvane-input", [&] {
        follower_.follow_input_desktop();
        follower_.follow_input_desktop();
        // Every call opens the desktop anew and closes the handle it replaces.
        EXPECT_EQ(station_->opens(), 2u);
        EXPECT_EQ(station_->open_handles(), 1u);
        EXPECT_EQ(follower_.desktop_generation(), 1u);
        EXPECT_TRUE(follower_.on_default_desktop());

        station_->show("Winlogon");
        follower_.follow_input_desktop();
        EXPECT_EQ(follower_.desktop_name(), "Winlogon");
        EXPECT_FALSE(follower_.on_default_desktop());
        EXPECT_EQ(station_->name_of(station_->desktop_of(std::this_thread::get_id())), "Winlogon");

        // The check for the default desktop ignores case, while the log shows the name as it was
        // given.
        station_->show("DEFAULT");
        follower_.follow_input_desktop();
        EXPECT_TRUE(follower_.on_default_desktop());
        EXPECT_EQ(follower_.desktop_generation(), 3u);
    });
    EXPECT_EQ(log_.targeted_lines(), (Lines{kNowOnDefault, "INFO corvane::desktop: input: now on the Winlogon desktop",
                                   "INFO corvane::desktop: input: now on the DEFAULT desktop"}));
}

// The follower remembers that opening failed, so ten failing calls give one warning and the first
// success gives one recovery line. That success also resets the memory, so the failure after it
// warns anew. Until a desktop can be opened, the thread stays on the one it started on.
TEST_F(InputDesktopTest, FailedOpensWarnOnceAndTheRecoveryIsToldOnce) {
    station_->set_open_failing(true);
    on_thread("corvane-cursor", [&] {
        for (int i = 0; i < 10; ++i) follower_.follow_input_desktop();
        EXPECT_EQ(station_->desktop_of(std::this_thread::get_id()), test::FakeInputDesktops::kStartingDesktop);
        station_->set_open_failing(false);
        follower_.follow_input_desktop();
        follower_.follow_input_desktop();
        station_->set_open_failing(true);
        follower_.follow_input_desktop();
    });
    const auto warning =
        "WARN corvane::desktop: input: could not open the desktop showing (Access is denied. (os error 5)); threads "
        "stay where they are until it can be";
    EXPECT_EQ(log_.targeted_lines(), (Lines{warning, "INFO corvane::desktop: input: the desktop showing can be opened again",
                                   kNowOnDefault, warning}));
}

// The warning is remembered for each thread: the unnamed one warns about Winlogon although
// corvane-capture has done so already. The "now on" lines appear even though no thread moved,
// because they tell which desktop is showing.
TEST_F(InputDesktopTest, AThreadThatCannotMoveWarnsOncePerDesktopChange) {
    on_thread("corvane-capture", [&] {
        station_->refuse_moves_of_this_thread();
        follower_.follow_input_desktop();
        follower_.follow_input_desktop();
        // The handle the thread could not go to is closed again.
        EXPECT_EQ(station_->open_handles(), 0u);
        station_->show("Winlogon");
        follower_.follow_input_desktop();
        follower_.follow_input_desktop();
    });
    on_thread("", [&] {
        station_->refuse_moves_of_this_thread();
        follower_.follow_input_desktop();
    });
    const auto refused = [](std::string_view thread, std::string_view desktop) {
        return fmt::format("WARN corvane::desktop: input: thread {} could not go to the {} desktop (The requested "
                           "resource is in use. (os error 170)): what it does there is lost",
                           thread, desktop);
    };
    EXPECT_EQ(log_.targeted_lines(), (Lines{kNowOnDefault, refused("corvane-capture", "Default"),
                                   "INFO corvane::desktop: input: now on the Winlogon desktop",
                                   refused("corvane-capture", "Winlogon"), refused("(unnamed)", "Winlogon")}));
}

// Runs on the test's own thread rather than through on_thread, because the name "main" is what is
// checked. The first line is the change to Default, the second the refusal.
TEST_F(InputDesktopTest, TheMainThreadIsCalledMain) {
    station_->refuse_moves_of_this_thread();
    follower_.follow_input_desktop();
    ASSERT_EQ(log_.targeted_lines().size(), 2u);
    EXPECT_NE(log_.targeted_lines()[1].find("input: thread main could not go"), std::string::npos) << log_.targeted_lines()[1];
}

// The thread's id is kept so that the station can be asked about it after its end. Going back has
// to come before closing, as Windows does not close a desktop handle that a thread is still using.
TEST_F(InputDesktopTest, AMovedThreadGoesBackToItsFirstDesktopWhenItEnds) {
    std::thread::id moved;
    on_thread("corvane-input", [&] {
        moved = std::this_thread::get_id();
        follower_.follow_input_desktop();
        EXPECT_NE(station_->desktop_of(moved), test::FakeInputDesktops::kStartingDesktop);
        EXPECT_EQ(station_->open_handles(), 1u);
    });
    EXPECT_EQ(station_->desktop_of(moved), test::FakeInputDesktops::kStartingDesktop);
    EXPECT_EQ(station_->open_handles(), 0u);
}

// Moving needs only the handle, while the log line and the generation need the name. Without it
// the thread still goes to the desktop, but nothing is logged and the generation stays 0.
TEST_F(InputDesktopTest, AnUnreadableNameStillMovesTheThread) {
    station_->set_names_unreadable(true);
    on_thread("corvane-input", [&] {
        follower_.follow_input_desktop();
        EXPECT_EQ(station_->name_of(station_->desktop_of(std::this_thread::get_id())), "Default");
        EXPECT_EQ(station_->open_handles(), 1u);
    });
    EXPECT_TRUE(log_.targeted_lines().empty());
    EXPECT_EQ(follower_.desktop_generation(), 0u);
    EXPECT_EQ(follower_.desktop_name(), "");
}

// Takes the platform's own station instead of the fake one, so it expects Default to be the
// desktop showing where it runs. Without the fixture, following has to be switched on here.
TEST(InputDesktop, TheMachinesStationShowsTheDefaultDesktop) {
    test::LogCapture log;
    InputDesktop follower(platform::system_input_desktops());
    follower.set_follow_enabled(true);
    auto thread = start_thread("corvane-input", [&] { follower.follow_input_desktop(); });
    thread.join();
    EXPECT_EQ(follower.desktop_name(), "Default");
    EXPECT_TRUE(follower.on_default_desktop());
    EXPECT_EQ(log.targeted_lines(), (Lines{kNowOnDefault}));
}

}  // namespace
}  // namespace corvane::host

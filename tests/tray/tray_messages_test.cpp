// The tray's message boxes on a simulated desktop: in front, centred, as tall as their text, one
// at a time, and holding up the effects after them until the person closes them.
#include <gtest/gtest.h>

#include "support/simulated_pane_desktop.hpp"
#include "tray_messages.hpp"
#include "tray_window.hpp"

namespace corvane::tray {
namespace {

// Members go away in reverse order, so messages_ ends before the desktop and the loop it was built
// on; keep it declared last.
class TrayMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto loop = platform::UiLoop::create();
        ASSERT_TRUE(loop);
        loop_ = std::move(*loop);
        messages_ = std::make_unique<TrayMessages>(desktop_, loop_->poster(), [] { return false; });
    }

    std::unique_ptr<platform::UiLoop> loop_;
    test::SimulatedPaneDesktop desktop_;
    std::unique_ptr<TrayMessages> messages_;
};

TEST_F(TrayMessagesTest, ABoxShowsCentredInFrontAndEachWayOfClosingItRunsWhatWaited) {
    // With the area starting at 0 and 1000 wide, a centred box has left + right = 1000 whatever
    // its width: one 400 wide would span 300 to 700.
    desktop_.area = platform::ScreenRect{0, 0, 1000, 800};
    desktop_.frame = {2, 25};
    struct Case {
        const char* what;
        platform::PaneInput close;
    } const cases[] = {
        {"its close box", platform::pane_input::Close{}},
        {"Esc", platform::pane_input::Key{platform::PaneKey::Escape}},
        {"Enter", platform::pane_input::Key{platform::PaneKey::Enter}},
    };
    for (const auto& c : cases) {
        int closed = 0;
        messages_->show("Corvane Host", "The device was not removed: no such device.", [&] { ++closed; });
        // The box just shown is the newest window. The reference is read again after closing,
        // which works because the desktop keeps closed windows in its list; each round therefore
        // looks at back(), not at a fixed index.
        auto& box = *desktop_.windows.back();
        EXPECT_TRUE(box.shown) << c.what;
        EXPECT_TRUE(box.activated) << c.what;
        EXPECT_TRUE(box.look.topmost) << c.what;
        EXPECT_EQ(box.look.title, "Corvane Host");
        EXPECT_EQ(box.outer.left + box.outer.right, 1000) << "centred across";
        // Rendering the same text at the same scale gives the height to expect, so the check holds
        // no pixel count that a font change would break. The 25 added below is the frame's share
        // of the height.
        const auto expected = render_message_picture("The device was not removed: no such device.", 1.0, false);
        ASSERT_TRUE(expected);
        EXPECT_EQ(box.outer.height(), expected->height + 25) << "as tall as its text, with its frame";
        EXPECT_EQ(closed, 0);
        box.send(c.close);
        EXPECT_EQ(closed, 1) << c.what;
        EXPECT_FALSE(box.shown) << c.what;
    }
}

// The second show() only queues its box: no window is made for it until the first one closes, and
// then its own title and text appear.
TEST_F(TrayMessagesTest, OKClosesTheBoxAndTheNextOneWaitsForIt) {
    std::vector<std::string> closed;
    messages_->show("Corvane Host", "first", [&] { closed.push_back("first"); });
    messages_->show("Corvane", "second", [&] { closed.push_back("second"); });
    ASSERT_EQ(desktop_.windows.size(), 1u) << "one box at a time";
    // The click below is aimed by the pane's zones, which painting fills in.
    ASSERT_TRUE(desktop_.paint_all());
    auto& first = *desktop_.windows[0];
    // The rectangle is copied before the click, since the click closes this box and puts the next
    // text in the pane.
    const auto zone = messages_->pane()->zones.at(0).rect;
    first.click((zone.left + zone.right) / 2, (zone.top + zone.bottom) / 2);
    EXPECT_EQ(closed, std::vector<std::string>{"first"});
    ASSERT_EQ(desktop_.windows.size(), 2u);
    EXPECT_EQ(desktop_.windows[1]->look.title, "Corvane");
    EXPECT_EQ(*messages_->text(), "second");
}

// The one-shot tray's [ShowMessage, CloseTray]: the tray stays until the box is read.
TEST_F(TrayMessagesTest, TheEffectsAfterABoxRunWhenItCloses) {
    TrayWindow window{.loop = *loop_, .poster = loop_->poster(), .panes = no_pane_windows(), .messages = messages_.get()};
    auto [asks, asks_received] = thread_channel<host::Command>();
    auto [answers_sent, answers] = thread_channel<TrayAnswer>();
    // The state goes into a slot shared by the whole process, tied to this window:
    // apply_tray_effects is given neither, yet marks this window destroyed. It is taken out again
    // at the end, before the local window goes.
    put_tray_state(TrayState{.asks = std::move(asks), .answers = std::move(answers), .pipe_name = "CorvaneHost-0123",
                             .mode = mode::Forget{"X"}},
                   window);
    // Both effects arrive in one list. ShowMessage holds back the rest of it, and Enter on the box
    // lets CloseTray run.
    apply_tray_effects({effect::ShowMessage{"The device was not removed: no such device."}, effect::CloseTray{}});
    ASSERT_EQ(desktop_.windows.size(), 1u);
    EXPECT_FALSE(window.destroyed) << "the tray ended under its message";
    desktop_.windows[0]->send(platform::pane_input::Key{platform::PaneKey::Enter});
    EXPECT_TRUE(window.destroyed);
    take_tray_state();
}

}  // namespace
}  // namespace corvane::tray

// The tray's panes on a simulated desktop, with the tray's own state slot and effects: where they
// go, how tall they are, and what a person's clicks on their buttons send to the host.
#include <algorithm>

#include <gtest/gtest.h>

#include "pane_window_proc.hpp"
#include "support/simulated_pane_desktop.hpp"
#include "tray_actions.hpp"
#include "tray_answers.hpp"
#include "tray_panes.hpp"
#include "tray_pictures.hpp"
#include "tray_window.hpp"

namespace corvane::tray {
namespace {

constexpr std::string_view kPipe = "CorvaneHost-0123456789abcdef";
// Parentheses matter: they make 64 copies of the letter, while braces would make a string of two
// characters.
const std::string kDevice(64, 'd');

// An elevator that only writes down what it was asked to start.
class RecordingElevator final : public platform::Elevator {
public:
    // Reports Started at once, so the tray goes on as if the window had opened. Words that the
    // tray refuses beforehand leave starts empty, which is how the tests tell a refusal from a
    // start.
    Result<platform::ElevatedOutcome> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& words,
                                                   bool wait) override {
        starts.push_back(words);
        programs.push_back(program);
        // Stays true once any call has asked to wait, so a single false check covers all the
        // starts so far.
        waited = waited || wait;
        return platform::ElevatedOutcome{platform::elevated_outcome::Started{}};
    }
    std::vector<std::vector<std::string>> starts;
    std::vector<std::filesystem::path> programs;
    bool waited = false;
};

// Puts real panes, tray state and effects on a simulated desktop. A test calls start() first,
// drives the tray through apply_tray_effects or window input, then reads the panes, the state, the
// commands sent and the elevator's record.
class TrayPanesTest : public ::testing::Test {
protected:
    // The icon's tray has both panes; any other mode has the pairing pane alone. A failed
    // assertion here only leaves start(), so the test body would still go on.
    void start(TrayMode mode, std::optional<host::Snapshot> snapshot) {
        auto loop = platform::UiLoop::create();
        ASSERT_TRUE(loop);
        loop_ = std::move(*loop);
        panes_ = std::make_unique<TrayPanes>(desktop_);
        const bool icon = std::holds_alternative<mode::Icon>(mode);
        if (icon) {
            // The status window must be created before the pairing pane, because window() uses the
            // pane kind as an index into the desktop's windows.
            ASSERT_TRUE(panes_->create(PaneKind::StatusWindow, true, false));
        }
        ASSERT_TRUE(panes_->create(PaneKind::PairingPane, icon, false));
        elevator_ = std::make_shared<RecordingElevator>();
        window_.emplace(TrayWindow{.loop = *loop_, .poster = loop_->poster(), .panes = *panes_, .elevator = elevator_});
        auto [asks, asks_received] = thread_channel<host::Command>();
        auto [answers_sent, answers] = thread_channel<TrayAnswer>();
        // Keeping the receiving end lets sent() read what the tray asks of the host. The sending
        // end for answers ends with start(), so no answer reaches the tray through its channel;
        // tests change the snapshot in the state instead.
        sent_.emplace(std::move(asks_received));
        put_tray_state(TrayState{.asks = std::move(asks), .answers = std::move(answers), .snapshot = std::move(snapshot),
                                 .pipe_name = std::string(kPipe), .mode = mode, .have_answer = true},
                       *window_);
    }

    // The slot outlives the fixture, so the state has to be taken out or it would reach the next
    // test. This comes before the panes go, as the slot's window refers to them.
    void TearDown() override {
        take_tray_state();
        panes_.reset();
    }

    // Valid only between start() and TearDown, while the slot holds a state.
    TrayState& state() { return *tray_slot().state; }
    test::SimulatedPaneWindow& window(PaneKind kind) {
        // A lone window is the pairing pane, whatever its kind's number; with two, the kind is the
        // index in order of creation.
        return *desktop_.windows[desktop_.windows.size() == 1 ? 0 : static_cast<std::size_t>(kind)];
    }
    const Pane& pane(PaneKind kind) { return *panes_->pane(kind); }

    // The centre of the pane's zone for the action, as last painted.
    std::pair<int, int> centre_of(PaneKind kind, const PaneAction& action) {
        // Painting first brings the zones up to date with the state; without it a click could be
        // aimed at an older layout. Actions are compared with their contents, so Remove for one
        // device does not match another's row.
        desktop_.paint_all();
        const auto& zones = pane(kind).zones;
        const auto zone = std::ranges::find(zones, action, &HitZone::action);
        EXPECT_NE(zone, zones.end()) << action_debug_text(action);
        // A function that returns a value cannot use a fatal assertion, so a missing zone is
        // reported above and the caller gets a point outside the pane.
        if (zone == zones.end()) return {-1, -1};
        return {(zone->rect.left + zone->rect.right) / 2, (zone->rect.top + zone->rect.bottom) / 2};
    }

    // Empties the channel: a second call returns only what was sent since the first.
    std::vector<host::Command> sent() {
        std::vector<host::Command> commands;
        while (auto command = sent_->try_recv()) commands.push_back(std::move(*command));
        return commands;
    }

    test::SimulatedPaneDesktop desktop_;
    std::unique_ptr<platform::UiLoop> loop_;
    std::unique_ptr<TrayPanes> panes_;
    std::shared_ptr<RecordingElevator> elevator_;
    std::optional<TrayWindow> window_;
    std::optional<ThreadReceiver<host::Command>> sent_;
};

// A snapshot with a waiting request and no session. The tray remembers such a request as device
// id, colon, code, here ending in :482913.
host::Snapshot asking() {
    auto s = sample_snapshot();
    s.session.reset();
    s.request = host::Request{.device_id = kDevice, .name = "Pixel 9", .code = "482913", .seconds_left = 50};
    return s;
}

// Guards against an approval by accident: a click that lands as the request appears, or a press
// that began elsewhere, must send nothing.
TEST_F(TrayPanesTest, ApproveSendsOnlyAfterTheDelayAndOnlyOnAReleaseOverThePressedButton) {
    start(mode::Icon{}, asking());
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, false}});
    ASSERT_TRUE(window(PaneKind::PairingPane).shown);
    ASSERT_TRUE(state().alerted_request.has_value());
    EXPECT_EQ(*state().alerted_request, kDevice + ":482913");

    // Within the delay the button is drawn disabled and a click on it does nothing.
    const auto [ax, ay] = centre_of(PaneKind::PairingPane, action::Approve{kDevice});
    EXPECT_FALSE(std::ranges::find(pane(PaneKind::PairingPane).zones, PaneAction{action::Approve{kDevice}}, &HitZone::action)->enabled);
    window(PaneKind::PairingPane).click(ax, ay);
    EXPECT_TRUE(sent().empty());

    // The delay is over: the repaint arms the button.
    state().approve_after = TrayClock::now() - std::chrono::milliseconds(1);
    apply_tray_effects({effect::RepaintPane{PaneKind::PairingPane}});
    // Deny's place is read after the repaint. Approve's earlier point is used again below, which
    // relies on its button staying where it was.
    const auto [dx, dy] = centre_of(PaneKind::PairingPane, action::Deny{kDevice});
    auto& pairing = window(PaneKind::PairingPane);
    // Pressed on Deny, released on Approve; pressed outside every button, released on Approve.
    pairing.send(platform::pane_input::ButtonDown{dx, dy});
    pairing.send(platform::pane_input::ButtonUp{ax, ay});
    pairing.send(platform::pane_input::ButtonDown{1, 1});
    pairing.send(platform::pane_input::ButtonUp{ax, ay});
    // Neither gesture counts, as press and release must fall on the same button. This also empties
    // the channel before the one full click.
    EXPECT_TRUE(sent().empty());

    pairing.click(ax, ay);
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], host::Command{host::command::Approve{kDevice}});
}

// Follows approve_after through a pane that is minimised, restored, minimised and restored, so
// that a person has the request in view for the delay before Approve works.
TEST_F(TrayPanesTest, TheApproveDelayCountsOnlyWhileThePaneIsInView) {
    start(mode::Icon{}, std::nullopt);
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, false}});
    auto& pairing = window(PaneKind::PairingPane);
    pairing.minimise();

    // A request that arrives while the pane is minimised brings it back; the delay starts then.
    state().snapshot = asking();
    // Changing the snapshot directly skips the step that would ask for the pane to be shown, so
    // the test can see the state in between: a request is there, but nobody has been alerted to
    // it.
    const auto effects = fold_answers(state(), {}, true, true);
    EXPECT_TRUE(effects.empty()) << "no answers, nothing to do";
    // Even an empty list of effects gives the tray a turn to notice the request; with the pane
    // minimised it must not start the delay.
    apply_tray_effects({});
    EXPECT_FALSE(state().alerted_request) << "nobody sees a minimised pane";
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, false}});
    EXPECT_FALSE(pairing.iconic);
    ASSERT_TRUE(state().alerted_request);
    const auto first = state().approve_after;
    EXPECT_NE(first, kApproveWaitsForView);

    // Minimised again before its moment: the delay waits for the view and starts over there.
    pairing.minimise();
    // Minimising replaces the moment with a special value meaning no moment is set, so not even an
    // hour passing makes the button ready.
    EXPECT_EQ(state().approve_after, kApproveWaitsForView);
    EXPECT_FALSE(approve_ready(state(), TrayClock::now() + std::chrono::hours(1)));
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, false}});
    // A fresh moment is set on restoring. It may equal the first one if the clock has not moved
    // between the two readings, hence not strictly later.
    EXPECT_GE(state().approve_after, first);
    EXPECT_NE(state().approve_after, kApproveWaitsForView);
    EXPECT_EQ(*state().alerted_request, kDevice + ":482913");
}

TEST_F(TrayPanesTest, AnAdministratorsWindowThatCannotStartShowsTheStatusPaneWithWhy) {
    auto s = sample_snapshot();
    s.may_manage = false;
    start(mode::Icon{}, s);
    ASSERT_FALSE(window(PaneKind::StatusWindow).shown);
    // As a menu's privacy entry asks, with the status pane closed.
    apply_tray_effects({effect::StartAdminWindow{{"tray", "--idle-minutes", "bad word", "--pipe", std::string(kPipe)}}});
    EXPECT_TRUE(window(PaneKind::StatusWindow).shown);
    EXPECT_TRUE(window(PaneKind::StatusWindow).activated);
    EXPECT_EQ(state().error_note, "not something to start an administrator's window with");
    EXPECT_TRUE(elevator_->starts.empty());
}

// What the host says of a pairing it could not keep stands above both panes' content, as the
// tray's own note of a failed command does; that note, when there is one, is the one shown.
TEST_F(TrayPanesTest, AHostsUnkeptPairingIsTheErrorLineOfBothPanes) {
    auto snapshot = sample_snapshot();
    snapshot.paired_problem =
        "Phone stays paired only until this host ends: could not save the paired devices: Permission denied (os error 13)";
    start(mode::Icon{}, snapshot);
    // A success note is set as well, to show that it does not push the host's problem out of the
    // error line.
    state().paired_note = "Paired with Phone.";
    const auto now = TrayClock::now();
    for (const auto kind : {PaneKind::StatusWindow, PaneKind::PairingPane}) {
        // The view is worked out from pane, state and time, so neither pane has to be shown or
        // painted for this.
        EXPECT_EQ(pane_view(pane(kind), state(), now).error_note, snapshot.paired_problem);
    }
    state().error_note = "the Corvane host is not running.";
    EXPECT_EQ(pane_view(pane(PaneKind::PairingPane), state(), now).error_note, "the Corvane host is not running.");
}

// A host that marks each device it could not save: the status window says it under each device,
// and the pairing pane, which lists none, keeps the one sentence for all of them above.
TEST_F(TrayPanesTest, DevicesMarkedUnsavedLeaveTheErrorLineToThePairingPane) {
    auto snapshot = sample_snapshot();
    snapshot.paired[0].not_saved = fmt::format("{} stays paired only until this host ends: could not save the paired devices: "
                                               "Read-only file system",
                                               snapshot.paired[0].name);
    // The same sentence stands in both places. The status window drops the upper one because the
    // device's row already says it; the pairing pane has no rows and keeps it.
    snapshot.paired_problem = snapshot.paired[0].not_saved;
    start(mode::Icon{}, snapshot);
    const auto now = TrayClock::now();
    EXPECT_EQ(pane_view(pane(PaneKind::StatusWindow), state(), now).error_note, std::nullopt);
    EXPECT_EQ(pane_view(pane(PaneKind::PairingPane), state(), now).error_note, snapshot.paired_problem);
}

// Calls the action directly with chosen times, passing by the drawn button: the delay is checked
// again when the action is carried out, not only in the painting.
TEST_F(TrayPanesTest, AnArmedButtonStillWaitsForItsMoment) {
    start(mode::Icon{}, asking());
    state().alerted_request = kDevice + ":482913";
    const auto now = TrayClock::now();
    state().approve_after = now + std::chrono::seconds(1);
    EXPECT_TRUE(carry_out_pane_action(state(), action::Approve{kDevice}, now).empty());
    EXPECT_TRUE(sent().empty());
    // The moment itself counts as reached: one second before it nothing is sent, exactly at it the
    // command goes out.
    carry_out_pane_action(state(), action::Approve{kDevice}, now + std::chrono::seconds(1));
    EXPECT_EQ(sent(), (std::vector<host::Command>{host::command::Approve{kDevice}}));
}

// Without the right to manage, Remove sends the host nothing and starts an elevated tray with
// --forget and the same pipe, without waiting for it to end.
TEST_F(TrayPanesTest, RemoveWithoutManagingStartsTheAdministratorsWindowWithCheckedWords) {
    auto s = sample_snapshot();
    s.may_manage = false;
    s.session.reset();
    // This id from the host has a blank in it, so its row tests the check on the words as well.
    s.paired[1].device_id = "bad id";
    start(mode::Icon{}, s);
    apply_tray_effects({effect::ShowPane{PaneKind::StatusWindow, true}});
    auto& status = window(PaneKind::StatusWindow);
    EXPECT_TRUE(status.activated);

    const auto [x, y] = centre_of(PaneKind::StatusWindow, action::Remove{s.paired[0].device_id});
    status.click(x, y);
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(elevator_->starts.size(), 1u);
    EXPECT_EQ(elevator_->starts[0], (std::vector<std::string>{"tray", "--forget", s.paired[0].device_id, "--pipe", std::string(kPipe)}));
    EXPECT_FALSE(elevator_->waited);
    EXPECT_FALSE(state().error_note.has_value());

    // A word with a blank never reaches the prompt: the status window says why.
    const auto [bx, by] = centre_of(PaneKind::StatusWindow, action::Remove{"bad id"});
    status.click(bx, by);
    EXPECT_EQ(elevator_->starts.size(), 1u);
    EXPECT_EQ(state().error_note, "not something to start an administrator's window with");
}

TEST_F(TrayPanesTest, RemoveAsAManagerForgetsThatRowsDevice) {
    auto s = sample_snapshot();
    s.session.reset();
    start(mode::Icon{}, s);
    apply_tray_effects({effect::ShowPane{PaneKind::StatusWindow, true}});
    // The second row is used, so a Remove that took the first device whatever the row would fail
    // here.
    const auto [x, y] = centre_of(PaneKind::StatusWindow, action::Remove{s.paired[1].device_id});
    window(PaneKind::StatusWindow).click(x, y);
    EXPECT_EQ(sent(), (std::vector<host::Command>{host::command::Forget{s.paired[1].device_id}}));
    EXPECT_TRUE(elevator_->starts.empty());
}

TEST_F(TrayPanesTest, TheIconsPairingPaneSitsAtTheWorkAreasCornerAndGrowsUpward) {
    // The top at 30 and the bottom at 900 make this a work area smaller than a screen. With a
    // margin of 16 the pane must end at 1584 across and 884 down.
    desktop_.area = platform::ScreenRect{0, 30, 1600, 900};
    auto s = sample_snapshot();
    s.pairing_link = "corvane://pair?v=1&host=abc";
    start(mode::Icon{}, s);
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, false}});
    const auto& w = window(PaneKind::PairingPane);
    EXPECT_EQ(w.outer.right, 1600 - 16);
    EXPECT_EQ(w.outer.bottom, 900 - 16);
    EXPECT_EQ(w.outer.width(), 600);
    EXPECT_EQ(w.outer.height(), pane(PaneKind::PairingPane).view_height);
    EXPECT_FALSE(w.activated);
    // The live flag follows the pane's visibility: set while it is shown, cleared once it is
    // hidden.
    EXPECT_TRUE(state().live->load());

    // The content shrinks: the pane keeps its bottom-right corner.
    state().snapshot->pairing_link.reset();
    apply_tray_effects({effect::FitPane{PaneKind::PairingPane}});
    EXPECT_EQ(w.outer.right, 1600 - 16);
    EXPECT_EQ(w.outer.bottom, 900 - 16);
    EXPECT_LT(w.outer.height(), 300);

    apply_tray_effects({effect::HidePane{PaneKind::PairingPane}});
    EXPECT_FALSE(w.shown);
    EXPECT_FALSE(state().live->load());
}

TEST_F(TrayPanesTest, ThePairingWindowIsCentredAndTallContentScrollsWithinTheWorkArea) {
    desktop_.area = platform::ScreenRect{0, 0, 1280, 400};
    // 144 DPI is one and a half times 96, so the width of 600 becomes 900 and the margin of 16
    // becomes 24. The height limit is 400 - 48 = 352, and the left edge is (1280 - 900) / 2 = 190.
    desktop_.dpi = 144;
    auto s = sample_snapshot();
    s.pairing_link = "corvane://pair?v=1&host=abc";
    start(mode::Pairing{}, s);
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, true}});
    const auto& w = window(PaneKind::PairingPane);
    const auto& p = pane(PaneKind::PairingPane);
    EXPECT_EQ(w.outer.width(), 900);
    EXPECT_EQ(*p.height_limit, 400 - 2 * 24);
    EXPECT_EQ(p.view_height, *p.height_limit);
    // The scrolling checks below mean something only if the content is taller than the view.
    EXPECT_GT(p.content_height, p.view_height);
    EXPECT_EQ(w.outer.left, (1280 - 900) / 2);

    // One notch at 144 DPI scrolls 72 pixels; the scroll never passes the content's end.
    auto& pairing = window(PaneKind::PairingPane);
    // A wheel notch is 120 units, negative towards the end of the content; 48 pixels scaled by 1.5
    // give the 72 expected.
    pairing.send(platform::pane_input::Wheel{-120});
    EXPECT_EQ(p.scroll, 72);
    // Fifty more notches ask for 3600 pixels, so the scroll is held at content height less view
    // height; a hundred notches back are held at 0.
    for (int i = 0; i < 50; ++i) pairing.send(platform::pane_input::Wheel{-120});
    EXPECT_EQ(p.scroll, p.content_height - p.view_height);
    pairing.send(platform::pane_input::Wheel{120 * 100});
    EXPECT_EQ(p.scroll, 0);
}

// Closing the request's pane is not an answer to it: the request is noted as dismissed in the
// tray's state and the host is sent neither an approval nor a denial.
TEST_F(TrayPanesTest, ClosingPanesHidesThemOrEndsThePairingWindow) {
    start(mode::Icon{}, asking());
    apply_tray_effects({effect::ShowPane{PaneKind::StatusWindow, true}, effect::ShowPane{PaneKind::PairingPane, false}});
    window(PaneKind::StatusWindow).send(platform::pane_input::Close{});
    EXPECT_FALSE(window(PaneKind::StatusWindow).shown);
    window(PaneKind::PairingPane).send(platform::pane_input::Close{});
    EXPECT_FALSE(window(PaneKind::PairingPane).shown);
    EXPECT_EQ(state().dismissed_request, kDevice + ":482913");
    EXPECT_TRUE(sent().empty());
}

// In the pairing mode the pane is the whole tray, so Done withdraws the pairing at the host, hides
// the pane and marks the tray as quitting.
TEST_F(TrayPanesTest, ThePairingTraysCloseButtonCancelsPairingAndEndsTheTray) {
    auto s = sample_snapshot();
    start(mode::Pairing{}, s);
    apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, true}});
    const auto [x, y] = centre_of(PaneKind::PairingPane, action::Done{});
    window(PaneKind::PairingPane).click(x, y);
    EXPECT_EQ(sent(), (std::vector<host::Command>{host::command::CancelPairing{}}));
    EXPECT_TRUE(state().quitting);
    EXPECT_FALSE(window(PaneKind::PairingPane).shown);
}

}  // namespace
}  // namespace corvane::tray

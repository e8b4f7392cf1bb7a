// The host-on-this-PC panel on a headless Dear ImGui, given the hosting controller's states: the
// set-up cards and the status panel it shows (read back as the toolkit logs the text it draws),
// and the requests its buttons hand over, clicked by their ids as a person would.
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "client_window/window_fixture.hpp"
#include "support/scoped_environment.hpp"
#include "window/host_on_this_pc_panel.hpp"

namespace corvane::client::testing {
namespace {

using hosting::HostingRequest;
using hosting::HostingState;
namespace request = hosting::hosting_request;
namespace setup = hosting::setup_status;
namespace status = hosting::host_status;

// The panel alone in a toolkit window of its own, with the text it drew in each frame.
class PanelWindow final : public platform::WindowApp {
public:
    // The panel is drawn between LogToBuffer and LogFinish, so the toolkit collects the text of
    // this frame alone. The copy into drawn has to come before LogFinish, which empties the
    // buffer.
    void update(platform::WindowFrame&) override {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        // The same 340 by 2000 that the fixture gives its headless toolkit: tall enough for a long
        // panel to be laid out without scrolling.
        ImGui::SetNextWindowSize(ImVec2(340, 2000));
        // NoSavedSettings keeps a stored position or size from an ini file out of the layout.
        ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::LogToBuffer();
        // The panel writes not_now and remove_armed through the ThisPcPanelState it is given, so
        // both last from frame to frame here. The request is replaced in each frame: a test has to
        // read it before it draws again.
        request = draw_this_pc_panel(state, ThisPcPanelState{not_now, remove_armed}, *text);
        drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
    }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {}; }

    static constexpr const char* kWindow = "##panel";
    // Borrowed, and dereferenced in update(): it has to be set before the first frame, as the
    // fixture's constructor does.
    const TextStyles* text = nullptr;
    HostingState state{};
    bool not_now = false;
    std::optional<std::string> remove_armed{};
    std::optional<HostingRequest> request{};
    std::string drawn{};
};

// A host that runs, with no set-up under way and no error. The summary is taken by value, so a
// test can go on changing its own copy and show it again. With other_copy 0 no set-up card is
// offered.
HostingState running(hosting::HostSummary summary, std::uint8_t other_copy = 0) {
    return HostingState{.status = status::Running{std::move(summary)}, .last_error = std::nullopt,
                        .setup = setup::Idle{}, .other_copy = other_copy};
}

// Two paired devices whose order matters: a row's index is part of its button's id, so 0 is the
// phone and 1 the laptop. The laptop has no pairing date, and may_manage is set so that the panel
// offers its changes.
hosting::HostSummary summary_with_devices() {
    return hosting::HostSummary{
        .host_name = "Study",
        .devices = {{.device_id = "phone-id", .name = "Phone", .paired = "2024-05-01 10:00"},
                    {.device_id = "laptop-id", .name = "Laptop", .paired = std::nullopt}},
        .service_connected = true,
        .may_manage = true,
    };
}

// Runs PanelWindow without the program's real window. A test gives a state with show(), clicks
// with click(), and reads the result from the returned text, the request, or the panel's not_now
// and remove_armed. The panel borrows text_, which is declared before it and so is destroyed after
// it.
class HostOnThisPcPanel : public ::testing::Test {
protected:
    HostOnThisPcPanel() {
        text_ = TextStyles::load(kDejaVuFolder, 1.0f);
        gui_.build_fonts();
        panel_.text = &text_;
    }

    // Replaces the whole hosting state and draws one frame. The not_now and remove_armed of
    // earlier clicks stay, as they live beside the state and not in it.
    std::string show(HostingState state) {
        panel_.state = std::move(state);
        frame();
        return panel_.drawn;
    }
    void frame() {
        platform::WindowFrame frame{.host = host_};
        gui_.frame(panel_, frame);
    }
    // Clicks an item, then runs the frame in which it answers; gives what the panel asked for.
    std::optional<HostingRequest> click(const std::vector<int>& pushed, std::string_view label) {
        // The id is worked out from the window's name, the pushed numbers and the label, not
        // looked up among the items drawn. It is therefore not zero even for a button the panel
        // does not show; clicking such an id just brings no request.
        const auto id = test::HeadlessGui::item_id(PanelWindow::kWindow, pushed, label);
        EXPECT_NE(id, 0u);
        gui_.click(id);
        frame();
        return panel_.request;
    }

    test::RecordingWindowHost host_;
    test::HeadlessGui gui_{340, 2000};
    TextStyles text_;
    PanelWindow panel_;
};

// The offer is the state's other_copy: 0 gives no card, 1 the card that installs, 2 the card that
// opens the installed program. The set-up's progress and an earlier "Not now" then change what is
// seen.
TEST_F(HostOnThisPcPanel, TheCardFollowsTheSetUpTheOfferAndNotNow) {
    struct Case {
        const char* what;
        hosting::SetupStatus setup;
        std::uint8_t offer;
        bool not_now;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    // "Not now" hides the offer to install while the set-up is idle or was cancelled, but not an
    // installation under way or handed over, and not the card of the installed program. So
    // Cancelled with offer 1 and not_now shows nothing, while Cancelled with offer 2 and not_now
    // still shows "Open installed Corvane".
    const Case cases[] = {
        {"the installed program shows no card", setup::Idle{}, 0, false, {}, {"Set up Corvane", "Corvane is installed"}},
        {"another copy offers the set-up", setup::Idle{}, 1, false, {"Set up Corvane on this PC", "Install", "Not now"},
         {"Corvane is installed"}},
        {"after Not now no card", setup::Idle{}, 1, true, {}, {"Set up Corvane"}},
        {"with the service installed, its program", setup::Idle{}, 2, false,
         {"Corvane is installed on this PC.", "Open installed Corvane"}, {"Set up Corvane"}},
        {"installing shows no buttons", setup::Installing{}, 1, true,
         {"Installing\u2026 answer polkit's prompt if it asks."}, {"Not now", "Open installed"}},
        {"installed, opening", setup::Installed{}, 1, false, {"Installed. Opening Corvane\u2026"}, {"Not now"}},
        {"handed over", setup::Opening{}, 1, true, {"Installed. Opening Corvane\u2026"}, {"Not now"}},
        {"a declined prompt offers the buttons again", setup::Cancelled{}, 1, false,
         {"polkit's prompt was cancelled: nothing was installed.", "Not now"}, {}},
        {"a declined prompt after Not now", setup::Cancelled{}, 1, true, {}, {"Set up Corvane", "cancelled"}},
        {"a declined prompt after Not now with the service installed", setup::Cancelled{}, 2, true,
         {"Open installed Corvane"}, {"Set up Corvane"}},
        {"a failure", setup::Failed{"the service did not start"}, 1, false,
         {"Setup did not finish: the service did not start", "Not now"}, {}},
    };
    for (const Case& c : cases) {
        // One panel serves all the cases, so the flag is set anew for each instead of carrying
        // over from the case before.
        panel_.not_now = c.not_now;
        const auto drawn = show(HostingState{.status = status::NotRunning{}, .last_error = std::nullopt,
                                             .setup = c.setup, .other_copy = c.offer});
        for (const auto& words : c.shown) EXPECT_NE(drawn.find(words), std::string::npos) << c.what << ": " << words;
        // The words looked for may be just the start of a sentence: "Set up Corvane" also rules
        // out the heading "Set up Corvane on this PC".
        for (const auto& words : c.absent) EXPECT_EQ(drawn.find(words), std::string::npos) << c.what << ": " << words;
    }
}

// The state given stays the same throughout; what changes the panel between the steps is its own
// not_now, set by one button and cleared by the other.
TEST_F(HostOnThisPcPanel, InstallHandsOverSetUpAndNotNowHidesTheCardUntilSetUpBringsItBack) {
    const HostingState offer{.status = status::NotRunning{}, .last_error = std::nullopt, .setup = setup::Idle{},
                             .other_copy = 1};
    show(offer);
    EXPECT_EQ(click({}, "Install"), HostingRequest{request::SetUp{}});
    show(offer);
    click({}, "Not now");
    EXPECT_TRUE(panel_.not_now);
    const auto drawn = show(offer);
    EXPECT_EQ(drawn.find("Set up Corvane on this PC"), std::string::npos);
    // With the card hidden, the status text has to say why nobody can connect, and it carries the
    // "Set up…" button that brings the card back.
    EXPECT_NE(drawn.find("Other devices cannot connect to this PC: Corvane is not set up to host here."),
              std::string::npos);
    click({}, "Set up\u2026");
    EXPECT_FALSE(panel_.not_now);
    // With other_copy 1 this button is not drawn, so the click meets no item and the frame hands
    // over nothing.
    EXPECT_EQ(click({}, "Open installed Corvane"), std::nullopt) << "only the installed card has it";
}

TEST_F(HostOnThisPcPanel, TheHostsConditionsEachHaveTheirWords) {
    struct Case {
        HostingState state;
        std::string words;
    };
    // The two unreachable states are listed once for each sentence expected of them, as a case
    // checks one piece of text. With a reason given in why, the panel tells how the host ended;
    // the systemctl advice is checked for the state without one.
    const Case cases[] = {
        {{.status = status::Unknown{}}, "Looking for the host\u2026"},
        {{.status = status::ServiceUnreachable{}}, "The Corvane service is installed, and its host is not running."},
        {{.status = status::ServiceUnreachable{}}, "`systemctl start CorvaneHost` starts it now."},
        {{.status = status::NotRunning{}, .last_error = "the pipe is busy"}, "the pipe is busy"},
        {{.status = status::ServiceUnreachable{.why = "--fps takes a number (exit code 1)"}},
         "It ended at its start: --fps takes a number (exit code 1)"},
        {{.status = status::ServiceUnreachable{.why = "--fps takes a number (exit code 1)"}},
         "The service starts it again, less often each time it ends at once."},
    };
    for (const Case& c : cases) EXPECT_NE(show(c.state).find(c.words), std::string::npos) << c.words;
    // Not now together with another copy is what brings the "Set up…" button when the host is not
    // running. Here the service is installed already, so the same flags must not bring it.
    panel_.not_now = true;
    const auto unreachable = show({.status = status::ServiceUnreachable{}, .other_copy = 1});
    EXPECT_EQ(unreachable.find("Set up\u2026"), std::string::npos) << "no set-up button beside the service";
}

// A host that holds its pipe and does not answer runs: the panel says since when, with advice for
// a stopped or hung host, not that it is not running or not set up.
TEST_F(HostOnThisPcPanel, AHostThatDoesNotAnswerIsToldSoWithSinceWhen) {
    // The test formats the moment itself, in local time, so the expected text is right in whatever
    // time zone it runs.
    const auto since = std::chrono::system_clock::now();
    const auto time = std::chrono::system_clock::to_time_t(since);
    std::tm local{};
    ASSERT_NE(::localtime_r(&time, &local), nullptr);
    // "%H:%M:%S" gives eight characters and the terminating zero, such as 13:05:09, which fits in
    // 16. When a result does not fit, strftime returns 0, which the assertion below would catch.
    char clock[16];
    ASSERT_GT(std::strftime(clock, sizeof clock, "%H:%M:%S", &local), 0u);
    // The advice depends on who started the host: a service's host is started again once its
    // process ends, while one run by a person has to be started by hand.
    for (const bool service : {false, true}) {
        SCOPED_TRACE(service);
        const auto drawn = show({.status = status::NotAnswering{.since = since, .service = service}});
        EXPECT_NE(drawn.find(fmt::format("The Corvane host on this PC has not answered since {}: it runs and holds its "
                                         "pipe, but may be stopped or hung.",
                                         clock)),
                  std::string::npos)
            << drawn;
        EXPECT_NE(drawn.find(service ? "If it stays so, an administrator can end its process: the Corvane service starts "
                                       "it again."
                                     : "If it stays so, end its process and start it again."),
                  std::string::npos)
            << drawn;
        // These phrases belong to the states in which no host runs; next to a host that runs and
        // hangs they would mislead.
        for (const char* untrue : {"not running", "not set up", "starts it now"}) {
            EXPECT_EQ(drawn.find(untrue), std::string::npos) << untrue << " in " << drawn;
        }
    }
}

// Where the service's manager starts nothing with the system, the panel says so, and what does
// start the service, rather than a command of systemd's.
TEST_F(HostOnThisPcPanel, TheServicesHostIsToldHowItsManagerStartsIt) {
    // The same unreachable state gives the systemctl sentence in
    // TheHostsConditionsEachHaveTheirWords. Just this variable differs, and it is set before the
    // panel is drawn.
    test::ScopedEnvironment environment;
    environment.set("CORVANE_SERVICE_MANAGER", "simulated");
    const auto drawn = show({.status = status::ServiceUnreachable{}});
    EXPECT_NE(drawn.find("Nothing starts it with the system: the simulated service manager starts it only when this "
                         "program asks."),
              std::string::npos)
        << drawn;
    EXPECT_NE(drawn.find("`corvane install` as root, with the options it was installed with, starts it now."),
              std::string::npos)
        << drawn;
    EXPECT_EQ(drawn.find("starts with the system"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("systemctl"), std::string::npos) << drawn;
}

// One summary is taken through three conditions in turn: a connected client gives "In use", none
// gives "Ready", and a lost service connection gives "Not reachable" with the reason from
// service_error.
TEST_F(HostOnThisPcPanel, TheStatusRowTellsInUseReadyOrNotReachable) {
    auto summary = summary_with_devices();
    summary.connected_client = "Phone";
    EXPECT_NE(show(running(summary)).find("In use"), std::string::npos);
    // show() leaves its text in drawn, so these further checks read the same frame without drawing
    // another.
    EXPECT_NE(panel_.drawn.find("Phone is connected."), std::string::npos);
    EXPECT_NE(panel_.drawn.find("Study \u00b7 your host"), std::string::npos);
    summary.connected_client.reset();
    EXPECT_NE(show(running(summary)).find("Ready"), std::string::npos);
    EXPECT_NE(panel_.drawn.find("No device is connected."), std::string::npos);
    summary.service_connected = false;
    summary.service_error = "the room is full";
    summary.as_service = true;
    const auto drawn = show(running(summary));
    EXPECT_NE(drawn.find("Not reachable"), std::string::npos);
    EXPECT_NE(drawn.find("Not connected to the Corvane service: the room is full"), std::string::npos);
    EXPECT_NE(drawn.find("Study \u00b7 system service"), std::string::npos);
}

TEST_F(HostOnThisPcPanel, TheButtonsAndBoxesHandOverTheirRequests) {
    auto summary = summary_with_devices();
    summary.connected_client = "Phone";
    // The box for covering the screens is drawn only where the host can cover them, so without
    // this its click would meet nothing.
    summary.can_cover = true;
    show(running(summary));
    EXPECT_EQ(click({}, "Disconnect"), HostingRequest{request::Disconnect{}});
    EXPECT_EQ(click({}, "Show pairing code\u2026"), HostingRequest{request::OpenPairing{}});
    // A box hands over the value it would change to: it is unticked in the summary, so the click
    // asks for true. The summary itself stays as it was, since in this test nothing answers the
    // request.
    EXPECT_EQ(click({}, "Cover this PC's screens"), HostingRequest{request::CoverScreens{true}});
    EXPECT_EQ(click({}, "Lock this PC when it ends"), HostingRequest{request::LockWhenEnded{true}});
}

TEST_F(HostOnThisPcPanel, ASecondRemoveForgetsTheDevice) {
    show(running(summary_with_devices()));
    // The first click arms the row and asks for nothing. The toolkit takes an id from "###"
    // onwards, so the button keeps its id when its words change from "Remove" to "Remove for
    // good?", and the same click works twice.
    EXPECT_EQ(click({1}, "###remove"), std::nullopt);
    EXPECT_EQ(panel_.remove_armed, "laptop-id");
    // The new words are read from a frame drawn after the one that armed the button.
    frame();
    EXPECT_NE(panel_.drawn.find("Remove for good?"), std::string::npos);
    EXPECT_EQ(click({1}, "###remove"), HostingRequest{request::ForgetDevice{"laptop-id"}});
}

TEST_F(HostOnThisPcPanel, DevicesSettingsAndTheAdministratorsNote) {
    auto summary = summary_with_devices();
    summary.devices.clear();
    summary.idle_minutes = 45;
    summary.may_manage = false;
    summary.privacy_problem = "The covers cannot be shown.";
    const auto drawn = show(running(summary));
    EXPECT_NE(drawn.find("None yet."), std::string::npos);
    // The administrator's note begins with "Removing", which does not contain "Remove", so this
    // search finds buttons alone.
    EXPECT_EQ(drawn.find("Remove"), std::string::npos);
    EXPECT_EQ(drawn.find("Cover this PC's screens"), std::string::npos) << "without covers on this PC";
    EXPECT_NE(drawn.find("Lock this PC when it ends"), std::string::npos);
    EXPECT_NE(drawn.find("After 45 minutes"), std::string::npos);
    EXPECT_NE(drawn.find("Removing a device and changing these needs an administrator: polkit asks first."),
              std::string::npos);
    EXPECT_NE(drawn.find("The covers cannot be shown."), std::string::npos);
    // Zero minutes stands for no limit, so it has a word of its own instead of "After 0 minutes".
    EXPECT_EQ(idle_minutes_text(0), "Never");
    EXPECT_EQ(idle_minutes_text(30), "After 30 minutes");
}

TEST_F(HostOnThisPcPanel, APairingTheHostCouldNotSaveIsToldUnderThePairedDevices) {
    auto summary = summary_with_devices();
    summary.paired_problem = "Phone stays paired only until this host ends: could not save the paired devices: Permission denied";
    const auto drawn = show(running(summary));
    const auto told = drawn.find(*summary.paired_problem);
    // A failed find gives npos, the largest value there is, which would pass the "greater than"
    // check below; so the test stops here when the text is missing.
    ASSERT_NE(told, std::string::npos) << drawn;
    // The text is logged in the order it is drawn, so a greater offset means further down the
    // panel: the note comes after the last device and before the settings.
    EXPECT_GT(told, drawn.find("Laptop"));
    EXPECT_LT(told, drawn.find("While a device is connected"));
    summary.paired_problem.reset();
    EXPECT_EQ(show(running(summary)).find("stays paired only"), std::string::npos);
}

// A host that marks each device it could not save: each note under its own device's row, and the
// list's sentence for all of them left out, as it says nothing more.
TEST_F(HostOnThisPcPanel, EachDeviceTheHostCouldNotSaveIsMarkedUnderItsOwnRow) {
    auto summary = summary_with_devices();
    // A third device, so that the one that was saved stands between two that were not, and a note
    // under the wrong row would show.
    summary.devices.push_back({.device_id = "tablet-id", .name = "Tablet"});
    const std::string phone = "Phone stays paired only until this host ends: could not save the paired devices: Read-only file system";
    const std::string tablet = "Tablet stays paired only until this host ends: could not save the paired devices: Read-only file system";
    summary.devices[0].not_saved = phone;
    summary.devices[2].not_saved = tablet;
    summary.paired_problem =
        "Phone and Tablet stay paired only until this host ends: could not save the paired devices: Read-only file system";
    const auto drawn = show(running(summary));
    const auto phone_note = drawn.find(phone);
    const auto tablet_note = drawn.find(tablet);
    ASSERT_NE(phone_note, std::string::npos) << drawn;
    ASSERT_NE(tablet_note, std::string::npos) << drawn;
    // The note itself begins with the device's name. The first "Phone" must therefore be found
    // before the note: if the row's name were missing, both offsets would be equal and this would
    // fail.
    EXPECT_GT(phone_note, drawn.find("Phone"));
    EXPECT_LT(phone_note, drawn.find("Laptop"));
    EXPECT_GT(tablet_note, drawn.find("Tablet"));
    EXPECT_LT(tablet_note, drawn.find("While a device is connected"));
    const auto laptop = drawn.find("Laptop");
    // Cuts out the text from the laptop's name up to the next "Tablet", which is the laptop's row
    // and whatever is noted under it.
    EXPECT_EQ(drawn.substr(laptop, drawn.find("Tablet", laptop) - laptop).find("paired only"), std::string::npos)
        << "the laptop is saved";
    EXPECT_EQ(drawn.find(*summary.paired_problem), std::string::npos) << drawn;
}

TEST_F(HostOnThisPcPanel, AnotherIdleChoiceHandsOverItsMinutesAndTheCurrentOneNothing) {
    auto summary = summary_with_devices();
    summary.idle_minutes = 45;
    show(running(summary));
    click({}, "##corvane-idle-minutes");
    // An open list is a toolkit window of its own, named "##Combo_" and its depth among the open
    // popups, so the first is 00. Its items have their ids from that window, which is why click(),
    // bound to the panel's window, cannot be used here.
    const auto popup = test::HeadlessGui::item_id("##Combo_00", {}, "After 30 minutes");
    gui_.click(popup);
    frame();
    EXPECT_EQ(panel_.request, HostingRequest{request::IdleMinutes{30}});

    // Gives the panel the state a host would report after taking the choice, then picks the same
    // item again: 45 to 30 is a change, 30 to 30 is not.
    summary.idle_minutes = 30;
    show(running(summary));
    click({}, "##corvane-idle-minutes");
    gui_.click(test::HeadlessGui::item_id("##Combo_00", {}, "After 30 minutes"));
    frame();
    EXPECT_EQ(panel_.request, std::nullopt) << "the choice that is already current";
}

// The window hands the panel's request to the hosting controller.
class ScriptedHostOnThisPc final : public hosting::HostOnThisPc {
public:
    // Gives a copy made under the lock, so a reader holds a whole state even if set_state()
    // replaces it meanwhile.
    hosting::HostingState hosting_state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Records the request and does nothing about it. The state changes through set_state() alone,
    // so a test decides when, and whether, a request has had its effect.
    void submit_hosting_request(hosting::HostingRequest request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // The waker is dropped: a new state does not wake the window, and a test has to run a frame
    // after set_state() to have it shown.
    void set_waker(std::function<void()>) override {}
    void set_watching(bool) override {}

    void set_state(hosting::HostingState state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    std::vector<hosting::HostingRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex mutex_;
    hosting::HostingState state_{};
    std::vector<hosting::HostingRequest> requests_;
};

// The panel as part of the whole window, where requests go to a controller and the layout depends
// on the window's width.
class HostOnThisPcPanelInTheWindow : public WindowTest {};

TEST_F(HostOnThisPcPanelInTheWindow, InstallAndASecondRemoveReachTheController) {
    auto controller = std::make_shared<ScriptedHostOnThisPc>();
    controller->set_state(HostingState{.status = status::NotRunning{}, .last_error = std::nullopt,
                                       .setup = setup::Idle{}, .other_copy = 1});
    // The controller is put in place before open(), so that the window starts with it.
    hosting_ = controller;
    open();
    frame();
    gui_->click(test::HeadlessGui::item_id(kHostOnThisPcPanel, {}, "Install"));
    frame();
    controller->set_state(running(summary_with_devices()));
    // The device rows have to be drawn once before their buttons are clicked.
    frame();
    for (int i = 0; i < 2; ++i) {
        gui_->click(test::HeadlessGui::item_id(kHostOnThisPcPanel, {0}, "###remove"));
        frame();
    }
    // The list has to match exactly: the first of the two clicks on the phone's button armed it
    // and must not have reached the controller.
    EXPECT_EQ(controller->requests(),
              (std::vector<HostingRequest>{request::SetUp{}, request::ForgetDevice{"phone-id"}}));
}

// Each device's "Remove" (and the armed one's "Remove for good?") shows whole inside the panel at
// every width the window may have, from its narrowest up, the panel beside the list or above it,
// however long a device's name and date are: a name wraps beside its button instead of pushing it
// out of the panel.
TEST_F(HostOnThisPcPanelInTheWindow, EveryRemoveButtonShowsWholeAtEveryWidth) {
    auto summary = summary_with_devices();
    summary.devices[0].name = "Łukasz's phone in the living room, by the window";
    summary.devices[0].paired = "17 December 2026, 18:30";
    summary.devices.push_back({.device_id = "tablet-id", .name = "Tablet", .paired = "2026-12-17 18:31"});
    auto controller = std::make_shared<ScriptedHostOnThisPc>();
    controller->set_state(running(summary));
    hosting_ = controller;
    open();
    // Arms the laptop's row, so one of the three buttons carries the longer words. "Remove for
    // good?" also begins with "Remove", so a full panel has three matches.
    app().remove_armed = "laptop-id";
    const std::u32string remove = U"Remove";
    // From 480 to 2560 in steps of 20, which makes 105 widths.
    for (float width = 480; width <= 2560; width += 20) {
        ImGui::GetIO().DisplaySize = ImVec2(width, 720);
        frame();
        // A second frame at the same width, as the toolkit lays some things out from sizes it
        // measured in the frame before.
        frame();
        const ImGuiWindow* panel = ImGui::FindWindowByName(kHostOnThisPcPanel);
        ASSERT_TRUE(panel) << width;
        const ImRect seen = panel->InnerClipRect;
        const auto glyphs = gui_->drawn_glyphs();
        int whole = 0;
        int cut = 0;
        // Adding to the position, instead of subtracting from the size, keeps the unsigned
        // arithmetic from wrapping round when fewer than six glyphs were drawn.
        for (std::size_t at = 0; at + remove.size() <= glyphs.size(); ++at) {
            bool match = true;
            for (std::size_t i = 0; i < remove.size() && match; ++i) match = glyphs[at + i].character == remove[i];
            if (!match) continue;
            // All six letters have to lie within the panel's clip rectangle on all four sides; one
            // letter over an edge makes the button count as cut.
            const bool inside = std::all_of(glyphs.begin() + static_cast<std::ptrdiff_t>(at),
                                            glyphs.begin() + static_cast<std::ptrdiff_t>(at + remove.size()),
                                            [&](const test::DrawnGlyph& glyph) {
                                                return glyph.left >= seen.Min.x && glyph.right <= seen.Max.x &&
                                                       glyph.top >= seen.Min.y && glyph.bottom <= seen.Max.y;
                                            });
            ++(inside ? whole : cut);
        }
        // Both counts are needed: a button pushed so far out that its text is not drawn at all
        // adds nothing to cut, but leaves whole below 3.
        EXPECT_EQ(whole, 3) << "at " << width << " points wide: " << cut << " cut\n" << test::glyph_text(glyphs);
        EXPECT_EQ(cut, 0) << "at " << width << " points wide";
        // Spaces leave no glyph, so the drawn words run together.
        EXPECT_NE(test::glyph_text(glyphs).find("Removeforgood?"), std::string::npos) << width;
    }
}

// The list of idle minutes opens in a popup that the toolkit shows only after a frame that
// measures it: the window asks for those frames itself, with no input to bring them.
TEST_F(HostOnThisPcPanelInTheWindow, TheIdleMinutesListShowsWithoutFurtherInput) {
    auto controller = std::make_shared<ScriptedHostOnThisPc>();
    controller->set_state(running(summary_with_devices()));
    hosting_ = controller;
    open();
    frame();
    frame();
    const auto popup_shown = [] {
        const ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
        // In the frame that measures it the popup is already active but still hidden, so being
        // active is not enough.
        return popup && popup->Active && !popup->Hidden;
    };
    // Takes away what was asked for while the window opened, so that the loop below starts from
    // what the click brings.
    host_.recorded_repaints().take_shortest();
    gui_->click(test::HeadlessGui::item_id(kHostOnThisPcPanel, {}, "##corvane-idle-minutes"));
    frame();
    // A further frame runs only if the window has asked for a repaint. The loop ends when the list
    // shows, when nothing more is asked for, or after five frames, so a window that asks without
    // end cannot hang the test.
    for (int asked = 0; asked < 5 && !popup_shown() && host_.recorded_repaints().take_shortest(); ++asked) frame();
    EXPECT_TRUE(popup_shown());
}

}  // namespace
}  // namespace corvane::client::testing

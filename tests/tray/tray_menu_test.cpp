// The icon's menu as a model from scripted states, and what its commands do.
#include <gtest/gtest.h>

#include "tray_menu.hpp"
#include "tray_pictures.hpp"

namespace corvane::tray {
namespace {

using menu_item::Check;
using menu_item::Item;
using menu_item::Label;
using menu_item::Separator;
using menu_item::Submenu;

// A tray state with no window, thread or host behind it. The test holds the receiving end of the
// command channel, so what the menu queues for the host can be read back. The sending end for
// answers goes away with the constructor, so no answer arrives by channel and tests write the
// snapshot and flags into the state themselves.
struct MenuTray {
    explicit MenuTray(TrayMode mode = mode::Icon{}) {
        auto [asks, asks_received] = thread_channel<host::Command>();
        auto [answers_sent, answers] = thread_channel<TrayAnswer>();
        sent.emplace(std::move(asks_received));
        state.emplace(TrayState{.asks = std::move(asks), .answers = std::move(answers), .pipe_name = "CorvaneHost-0123", .mode = mode});
    }
    // Empties the queue without waiting: a second call returns only what was queued since the
    // first, so a test can check one step at a time.
    std::vector<host::Command> commands() {
        std::vector<host::Command> out;
        while (auto c = sent->try_recv()) out.push_back(std::move(*c));
        return out;
    }
    // Optional because both members are filled in the constructor's body, once the channels exist.
    std::optional<TrayState> state;
    std::optional<ThreadReceiver<host::Command>> sent;
};

client::HostEntry host(std::string id, std::string name, std::optional<std::string> nickname = std::nullopt) {
    return client::HostEntry{.host_id = std::move(id), .name = std::move(name), .nickname = std::move(nickname)};
}

// Short builders for expected rows, so that a whole menu reads as one list and is compared by
// value, order included.
MenuItem L(std::string text) { return {Label{std::move(text)}}; }
MenuItem I(std::string text, std::uint32_t id) { return {Item{std::move(text), id}}; }
MenuItem C(std::string text, std::uint32_t id, bool checked) { return {Check{std::move(text), id, checked}}; }
MenuItem S() { return {Separator{}}; }

TEST(TrayMenu, WithoutASnapshotOnlyTheHostsStatusAndClosingRemain) {
    // A host that holds its pipe and is silent runs: it is not said to be not running.
    for (const bool silent : {false, true}) {
        MenuTray tray;
        if (silent) tray.state->silent_since = std::chrono::system_clock::now();
        const auto model = build_menu_model(*tray.state, {}, std::nullopt, "Corvane 0.2.7 (dev build)");
        // Both passes share this list but for the one status line, so silence must change nothing
        // else. With no snapshot the last row closes the icon and does not offer to quit the host.
        const std::vector<MenuItem> expected{
            L("Connect"), L("No computer paired yet"), I("Open Corvane…", 5), S(), L("Hosting This PC"),
            L(silent ? "The host does not answer" : "The host is not running"),
            S(), I("Status Window…", 1), L("Corvane 0.2.7 (dev build)"), S(), I("Close This Icon", 4),
        };
        EXPECT_EQ(model, expected) << silent;
    }
}

TEST(TrayMenu, AManagedHostWithASessionOffersEverything) {
    MenuTray tray;
    auto s = sample_snapshot();
    s.as_service = false;
    s.can_cover = true;
    s.settings = host::Settings{.cover_screens = true, .lock_when_ended = false, .idle_minutes = 45};
    s.privacy_problem = "Covers & locks fail";
    tray.state->snapshot = s;
    // The ampersand stays single in the expected rows: the model holds plain texts, and doubling
    // is left to menu_text.
    const std::vector<std::pair<std::string, std::string>> hosts{{"Connect to A&B", "id-a"}, {"Connect to C", "id-c"}};
    const auto model = build_menu_model(*tray.state, hosts, update::UpdateNotice{"Update to 0.2.8", true}, "v");
    // 45 is not among the offered idle times, so the submenu gains a checked row of its own at the
    // end, with id 0.
    auto idle = idle_menu_items(45);
    idle.push_back(C("After 45 Minutes", 0, true));
    const std::vector<MenuItem> expected{
        L("Connect"), I("Connect to A&B", 100), I("Connect to C", 101), I("Open Corvane…", 5), S(), L("Hosting This PC"),
        L("Reachable through the service"), L("Connected: Galaxy Tab"), I("Disconnect", 3), S(), L("While Connected"),
        L("Covers & locks fail"), C("Cover This PC's Screens", 6, true), C("Lock This PC When It Ends", 7, false),
        {Submenu{"End Idle Sessions", idle}}, S(), I("Show Pairing Code…", 2), I("Status Window…", 1), I("Update to 0.2.8", 8), L("v"),
        S(), I("Quit Corvane Host", 4),
    };
    EXPECT_EQ(model, expected);
    // Building the model also records the host ids in menu order. A row's id is 100 plus its index
    // here, so 101 leads to "id-c"; carry_out_menu_command looks the host up the same way.
    EXPECT_EQ(tray.state->menu_host_ids, (std::vector<std::string>{"id-a", "id-c"}));
    // With a time outside the offered ones, none of the regular rows may be checked, or the
    // submenu would show two times as chosen.
    for (const auto& entry : idle_menu_items(45)) EXPECT_FALSE(std::get<Check>(entry.item).checked);
}

TEST(TrayMenu, ThePairingWindowsMenuHasNoHostsAndAServiceHostOnlyClosesTheIcon) {
    MenuTray tray(mode::Pairing{});
    auto s = sample_snapshot();
    // Without a session its rows after the status line are gone, which the fixed index 3 below
    // relies on.
    s.session.reset();
    s.service_connected = false;
    tray.state->snapshot = s;
    const auto model = build_menu_model(*tray.state, {}, update::UpdateNotice{"Updating to 0.2.8…", false}, "v");
    EXPECT_EQ(model.front(), L("Not reachable: no connection to the service"));
    EXPECT_EQ(model[3], C("Cover This PC's Screens (X Would Capture the Cover Too)", 0, false));
    EXPECT_EQ(model.back(), I("Close This Icon", 4));
    // A notice whose flag is false becomes a plain label; with true, as in the test above, it is
    // an item with id 8.
    EXPECT_NE(std::ranges::find(model, L("Updating to 0.2.8…")), model.end());
}

TEST(TrayMenu, TextsDoubleTheirAmpersandsAndHostsComeByNicknameAtMostTen) {
    EXPECT_EQ(menu_text("Tom & Jerry &&"), "Tom && Jerry &&&&");
    std::vector<client::HostEntry> hosts;
    // Eleven hosts, one more than the menu takes, so the last is dropped.
    for (int i = 0; i < 11; ++i) hosts.push_back(host("id" + std::to_string(i), "name" + std::to_string(i)));
    // A nickname of blanks counts as none and the name is used. One with any other text is taken
    // as it is, spaces included, hence the two spaces before "Den" below.
    hosts[0].nickname = "   ";
    hosts[1].nickname = " Den ";
    const auto items = menu_host_items(hosts);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"Connect to name0", "id0"}));
    EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"Connect to  Den ", "id1"}));
    // Each text is quoted and preceded by a comma, the first one too, so the result can follow
    // other text directly.
    EXPECT_EQ(join_item_texts(std::span(items).first(2)), ", \"Connect to name0\", \"Connect to  Den \"");
}

TEST(TrayMenu, ChoosingTheOfferedUpdateAsksTheUpdateThreadToInstall) {
    MenuTray tray;
    EXPECT_TRUE(carry_out_menu_command(*tray.state, 8).empty()) << "no update thread: nothing to ask";
    tray.state->update = std::make_shared<update::UpdateState>();
    update::set_update_status(*tray.state->update, update::update_status::Available{"0.2.8"});
    const auto offered = update::update_status_text(*tray.state->update);
    ASSERT_TRUE(offered);
    const auto model = build_menu_model(*tray.state, {}, offered, "v");
    EXPECT_NE(std::ranges::find(model, I("Update to 0.2.8", 8)), model.end());
    EXPECT_TRUE(carry_out_menu_command(*tray.state, 8).empty());
    // The request travels as a flag in the shared update state: neither an effect nor a command
    // for the host comes of it.
    EXPECT_TRUE(tray.state->update->install_now);
    EXPECT_TRUE(tray.commands().empty());
}

TEST(TrayMenu, CommandsQueueForTheHostOrReturnEffects) {
    MenuTray tray;
    auto s = sample_snapshot();
    s.as_service = false;
    s.settings.idle_minutes = 5;
    tray.state->snapshot = s;
    tray.state->have_answer = true;
    // Set by hand because no menu is built here. With one id, 100 finds it and 101 lies past the
    // end, which must do nothing.
    tray.state->menu_host_ids = {"id-a"};
    EXPECT_EQ(carry_out_menu_command(*tray.state, 100), (std::vector<TrayEffect>{effect::OpenClientWindow{"id-a"}}));
    EXPECT_TRUE(carry_out_menu_command(*tray.state, 101).empty());
    EXPECT_EQ(carry_out_menu_command(*tray.state, 5), (std::vector<TrayEffect>{effect::OpenClientWindow{}}));
    EXPECT_EQ(carry_out_menu_command(*tray.state, 1), (std::vector<TrayEffect>{effect::ShowPane{PaneKind::StatusWindow, true}}));
    EXPECT_TRUE(carry_out_menu_command(*tray.state, 24).empty());
    // The command carries the whole settings, so the other values must come through unchanged when
    // only the idle time is chosen.
    auto wanted = s.settings;
    wanted.idle_minutes = 30;
    EXPECT_EQ(tray.commands(), (std::vector<host::Command>{host::command::Settings{wanted}}));
    // Quitting queues the command for the host and starts a 1500 ms timer; the tray is not closed
    // at once.
    EXPECT_EQ(carry_out_menu_command(*tray.state, 4), (std::vector<TrayEffect>{effect::StartTimer{kTimerClose, 1500}}));
    EXPECT_TRUE(tray.state->quitting);
    EXPECT_EQ(tray.commands(), (std::vector<host::Command>{host::command::Quit{}}));

    // Someone who may not manage the host asks an administrator's window for the change.
    tray.state->snapshot->may_manage = false;
    EXPECT_EQ(carry_out_menu_command(*tray.state, 24),
              (std::vector<TrayEffect>{effect::StartAdminWindow{{"tray", "--idle-minutes", "30", "--pipe", "CorvaneHost-0123"}}}));
    // Only the changed switch goes on the command line, with the pipe name, not the whole
    // settings.
    EXPECT_EQ(carry_out_menu_command(*tray.state, 6),
              (std::vector<TrayEffect>{effect::StartAdminWindow{{"tray", "--cover-screens", "on", "--pipe", "CorvaneHost-0123"}}}));
    // The same id 4 now closes just the tray: the check below shows that no Quit reaches the host.
    EXPECT_EQ(carry_out_menu_command(*tray.state, 4), (std::vector<TrayEffect>{effect::CloseTray{}}));
    EXPECT_TRUE(tray.commands().empty());
}

TEST(TrayMenu, ShowPairingCodeDependsOnTheHostAndTheUser) {
    // What is asked first is whether the host has answered, then whether the user may manage it,
    // and only for those who may not, whether it runs as a service.
    struct Case {
        const char* name;
        bool answered;
        bool may_manage;
        bool as_service;
        std::vector<TrayEffect> effects;
        // Effects and commands are compared as ordered lists, so the manager's pane must be shown
        // before it is fitted.
        std::vector<host::Command> commands;
    } cases[] = {
        {"no answer", false, false, false, {effect::ShowPane{PaneKind::StatusWindow, true}}, {}},
        {"manager", true, true, true, {effect::ShowPane{PaneKind::PairingPane, true}, effect::FitPane{PaneKind::PairingPane}},
         {host::command::BeginPairing{.by = host::Asker::Tray}}},
        {"service", true, false, true, {}, {host::command::ShowPairing{.by = host::Asker::Tray}}},
        {"user host", true, false, false, {effect::StartAdminWindow{{"tray", "--pairing", "--pipe", "CorvaneHost-0123"}}}, {}},
    };
    for (const auto& c : cases) {
        // A new tray for each case, so no queued command or note carries over.
        MenuTray tray;
        if (c.answered) {
            auto s = sample_snapshot();
            s.may_manage = c.may_manage;
            s.as_service = c.as_service;
            tray.state->snapshot = s;
            tray.state->have_answer = true;
        }
        // An earlier pairing's note is planted so that each route, even the one without an answer,
        // is seen to clear it.
        tray.state->paired_note = "old";
        EXPECT_EQ(carry_out_menu_command(*tray.state, 2), c.effects) << c.name;
        EXPECT_EQ(tray.commands(), c.commands) << c.name;
        EXPECT_FALSE(tray.state->paired_note) << c.name;
    }
}

}  // namespace
}  // namespace corvane::tray

// The icon's menu as a popup: the tray's own drawn in windows of a simulated desktop, and a
// scripted one that stands for a person choosing an entry.
#include <gtest/gtest.h>

#include "support/simulated_pane_desktop.hpp"
#include "tray_panes.hpp"
#include "tray_pictures.hpp"
#include "tray_popup.hpp"
#include "tray_window.hpp"

namespace corvane::tray {
namespace {

// Chooses the scripted id at once, and keeps the model it was shown.
class ScriptedPopupMenu final : public PopupMenu {
public:
    void track(std::vector<MenuItem> model, std::function<void(std::uint32_t)> chosen) override {
        shown.push_back(std::move(model));
        chosen(choice);
    }
    std::uint32_t choice = 0;
    std::vector<std::vector<MenuItem>> shown;
};

std::vector<MenuItem> small_menu() {
    return {
        {menu_item::Label{"Hosting This PC"}},
        {menu_item::Item{"Status Window…", 1}},
        {menu_item::Separator{}},
        {menu_item::Submenu{"End Idle Sessions", idle_menu_items(5)}},
        {menu_item::Check{"Cover This PC's Screens (X Would Capture the Cover Too)", 0, false}},
        {menu_item::Item{"Close This Icon", 4}},
    };
}

// The centre of a row of the level's window, on the screen.
std::pair<int, int> row_centre(const std::vector<MenuItem>& items, std::size_t row) {
    auto fonts = make_pane_fonts(1.0);
    const auto layout = lay_out_menu(items, *fonts, 1.0);
    const auto& rect = layout.rows[row].rect;
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

TEST(TrayPopup, ARowChosenOnReleaseGivesItsCommandAndThePopupGoes) {
    test::SimulatedPaneDesktop desktop;
    desktop.pointer = std::pair(1900, 1030);
    PanePopupMenu menu(desktop, [] { return false; });
    std::vector<std::uint32_t> chosen;
    const auto items = small_menu();
    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    ASSERT_EQ(desktop.windows.size(), 1u);
    auto& window = *desktop.windows[0];
    EXPECT_TRUE(window.look.popup);
    EXPECT_TRUE(window.shown);
    // Bottom-aligned at the pointer, kept inside the work area.
    EXPECT_EQ(window.outer.bottom, 1030);
    EXPECT_LE(window.outer.right, 1920);
    EXPECT_TRUE(desktop.paint_all());
    EXPECT_EQ(window.picture_width, window.outer.width());

    // Labels and greyed entries choose nothing; a press elsewhere does not choose either.
    const auto [lx, ly] = row_centre(items, 0);
    window.send(platform::pane_input::ButtonUp{lx, ly});
    const auto [gx, gy] = row_centre(items, 4);
    window.send(platform::pane_input::ButtonUp{gx, gy});
    EXPECT_TRUE(chosen.empty());
    const auto [sx, sy] = row_centre(items, 1);
    window.send(platform::pane_input::PointerMove{sx, sy});
    window.send(platform::pane_input::ButtonUp{sx, sy});
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(window.shown);
}

TEST(TrayPopup, TheSubmenuOpensBesideItsRowAndAPressOutsideDismisses) {
    test::SimulatedPaneDesktop desktop;
    desktop.pointer = std::pair(400, 600);
    PanePopupMenu menu(desktop, [] { return true; });
    std::vector<std::uint32_t> chosen;
    const auto items = small_menu();
    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    auto& top = *desktop.windows[0];
    const auto [mx, my] = row_centre(items, 3);
    top.send(platform::pane_input::PointerMove{mx, my});
    ASSERT_EQ(desktop.windows.size(), 2u);
    auto& sub = *desktop.windows[1];
    EXPECT_TRUE(sub.shown);
    EXPECT_EQ(sub.outer.left, top.outer.right);
    const auto idle = idle_menu_items(5);
    const auto [ix, iy] = row_centre(idle, 4);
    sub.send(platform::pane_input::ButtonUp{ix, iy});
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{24});
    EXPECT_FALSE(top.shown);
    EXPECT_FALSE(sub.shown);

    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    desktop.windows.back()->send(platform::pane_input::ButtonDown{-5, -5});
    EXPECT_EQ(chosen, (std::vector<std::uint32_t>{24, 0}));
}

TEST(TrayPopup, TheIconsSecondaryClickShowsTheMenuOfTheStateAndCarriesOutTheChoice) {
    auto loop = platform::UiLoop::create();
    ASSERT_TRUE(loop);
    test::SimulatedPaneDesktop desktop;
    TrayPanes panes(desktop);
    ASSERT_TRUE(panes.create(PaneKind::StatusWindow, true, false));
    ASSERT_TRUE(panes.create(PaneKind::PairingPane, true, false));
    ScriptedPopupMenu menu;
    menu.choice = 1;
    TrayWindow window{.loop = **loop, .poster = (*loop)->poster(), .panes = panes, .menu = &menu};
    auto [asks, asks_received] = thread_channel<host::Command>();
    auto [answers_sent, answers] = thread_channel<TrayAnswer>();
    auto s = sample_snapshot();
    put_tray_state(TrayState{.asks = std::move(asks), .answers = std::move(answers), .snapshot = s, .pipe_name = "CorvaneHost-0123",
                             .mode = mode::Icon{}, .have_answer = true},
                   window);
    tray_window_proc(message::TrayIcon{platform::IconEvent::ContextMenu});
    ASSERT_EQ(menu.shown.size(), 1u);
    EXPECT_NE(std::ranges::find(menu.shown[0], MenuItem{menu_item::Item{"Show Pairing Code…", 2}}), menu.shown[0].end());
    EXPECT_TRUE(desktop.windows[0]->shown);

    // The pairing code: the host is asked to open pairing and the pairing pane shows.
    menu.choice = 2;
    tray_window_proc(message::TrayIcon{platform::IconEvent::ContextMenu});
    EXPECT_TRUE(desktop.windows[1]->shown);
    EXPECT_EQ(asks_received.try_recv(), host::Command{host::command::BeginPairing{}});
    take_tray_state();
}

}  // namespace
}  // namespace corvane::tray

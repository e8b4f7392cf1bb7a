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
    // The choice is made before this call returns, so whatever the tray does with it has happened
    // once the click has been handled. The model is stored first, and `choice` has to be set
    // before the menu is opened.
    void track(std::vector<MenuItem> model, std::function<void(std::uint32_t)> chosen) override {
        shown.push_back(std::move(model));
        chosen(choice);
    }
    // Zero is also what the drawn popup reports when it is dismissed without a choice.
    std::uint32_t choice = 0;
    std::vector<std::vector<MenuItem>> shown;
};

// The tests address these rows by index: 0 the label, 1 the status window, 3 the submenu, 4 the
// greyed check, 5 the close entry. A row put in the middle shifts the indices used below.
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
    // Laid out at scale 1.0, so the result fits only windows of a desktop at that scale. The point
    // is in the layout's own coordinates, with no window position or scroll offset added, and is
    // sent to a window as it stands.
    auto fonts = make_pane_fonts(1.0);
    const auto layout = lay_out_menu(items, *fonts, 1.0);
    const auto& rect = layout.rows[row].rect;
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

TEST(TrayPopup, ARowChosenOnReleaseGivesItsCommandAndThePopupGoes) {
    test::SimulatedPaneDesktop desktop;
    // Only 20 pixels are left between this pointer and the right edge at 1920, so the window
    // cannot simply extend to the right from it.
    desktop.pointer = std::pair(1900, 1030);
    PanePopupMenu menu(desktop, [] { return false; });
    std::vector<std::uint32_t> chosen;
    const auto items = small_menu();
    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    // Fatal on failure, because the next line dereferences the first window.
    ASSERT_EQ(desktop.windows.size(), 1u);
    auto& window = *desktop.windows[0];
    EXPECT_TRUE(window.look.popup);
    EXPECT_TRUE(window.shown);
    // Bottom-aligned at the pointer, kept inside the work area.
    EXPECT_EQ(window.outer.bottom, 1030);
    EXPECT_LE(window.outer.right, 1920);
    // Painting comes before the picture's size is compared with the window's, which it has to
    // match.
    EXPECT_TRUE(desktop.paint_all());
    EXPECT_EQ(window.picture_width, window.outer.width());

    // Labels and greyed entries choose nothing; a press elsewhere does not choose either.
    const auto [lx, ly] = row_centre(items, 0);
    // The release is sent alone, without a press before it: the release is what would choose.
    window.send(platform::pane_input::ButtonUp{lx, ly});
    const auto [gx, gy] = row_centre(items, 4);
    window.send(platform::pane_input::ButtonUp{gx, gy});
    EXPECT_TRUE(chosen.empty());
    const auto [sx, sy] = row_centre(items, 1);
    window.send(platform::pane_input::PointerMove{sx, sy});
    window.send(platform::pane_input::ButtonUp{sx, sy});
    // Comparing the whole vector also proves that the callback ran once and that the two earlier
    // releases added nothing.
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(window.shown);
}

// The small menu shown at (400, 600) with its "End Idle Sessions" submenu opened by the pointer:
// the two levels' windows.
std::pair<test::SimulatedPaneWindow*, test::SimulatedPaneWindow*> open_idle_submenu(test::SimulatedPaneDesktop& desktop,
                                                                                      PanePopupMenu& menu,
                                                                                      std::vector<std::uint32_t>& chosen) {
    // Far enough from the right edge that the submenu has room on that side of the menu.
    desktop.pointer = std::pair(400, 600);
    const auto items = small_menu();
    // The callback is still used after this function returns. It captures the caller's vector
    // through the reference parameter, so it does not dangle.
    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    auto* top = desktop.windows.back();
    const auto [mx, my] = row_centre(items, 3);
    // Moving onto the row is enough to open the submenu; no button is sent.
    top->send(platform::pane_input::PointerMove{mx, my});
    // A newly opened level is the last window of the desktop. If the last is still the top one, no
    // submenu opened and the second pointer is null, which callers check before using it.
    return {top, desktop.windows.back() == top ? nullptr : desktop.windows.back()};
}

TEST(TrayPopup, TheSubmenuOpensBesideItsRowAndAPressOutsideDismisses) {
    test::SimulatedPaneDesktop desktop;
    PanePopupMenu menu(desktop, [] { return true; });
    std::vector<std::uint32_t> chosen;
    const auto items = small_menu();
    const auto [top_window, sub_window] = open_idle_submenu(desktop, menu, chosen);
    ASSERT_NE(sub_window, nullptr);
    auto& top = *top_window;
    auto& sub = *sub_window;
    EXPECT_TRUE(sub.shown);
    EXPECT_EQ(sub.outer.left, top.outer.right);
    // Built with the same 5 as in the small menu, so that the row centres match those of the
    // submenu's window.
    const auto idle = idle_menu_items(5);
    const auto [ix, iy] = row_centre(idle, 4);
    sub.send(platform::pane_input::ButtonUp{ix, iy});
    // Row 4 of the submenu carries id 24. A choice made in the inner level reaches the callback
    // given for the whole menu and closes both windows.
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{24});
    EXPECT_FALSE(top.shown);
    EXPECT_FALSE(sub.shown);

    // The same menu object is opened a second time, and its new window is again the last one.
    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    // Negative coordinates lie outside the window they are sent to. Such a press ends the menu
    // with 0, which joins the 24 of the first round.
    desktop.windows.back()->send(platform::pane_input::ButtonDown{-5, -5});
    EXPECT_EQ(chosen, (std::vector<std::uint32_t>{24, 0}));
}

// The menu of ten paired hosts (one with a name of 3,000 characters), as the icon shows it.
std::vector<MenuItem> long_menu() {
    // Twenty entries in all: the label, ten hosts, the six of the small menu and three closing
    // ones. The hosts take ids 100 to 109, and the entry with the long name is 103.
    std::vector<MenuItem> items{{menu_item::Label{"Connect"}}};
    for (int i = 0; i < 10; ++i) {
        items.push_back({menu_item::Item{"Connect to " + (i == 3 ? std::string(3000, 'w') : "Host " + std::to_string(i)),
                                         static_cast<std::uint32_t>(100 + i)}});
    }
    const auto rest = small_menu();
    items.insert(items.end(), rest.begin(), rest.end());
    items.push_back({menu_item::Item{"Status Window…", 1}});
    items.push_back({menu_item::Separator{}});
    items.push_back({menu_item::Item{"Quit Corvane Host", 4}});
    return items;
}

TEST(TrayPopup, AMenuTallerAndWiderThanTheWorkAreaFitsItAndScrollsToEveryRow) {
    test::SimulatedPaneDesktop desktop;
    // 144 against the usual 96 is a scale of 1.5, the factor used for the fonts, the layout and
    // the row height below.
    desktop.dpi = 144;
    desktop.area = platform::ScreenRect{0, 0, 1024, 600};
    desktop.pointer = std::pair(1000, 590);
    PanePopupMenu menu(desktop, [] { return false; });
    std::vector<std::uint32_t> chosen;
    const auto items = long_menu();
    menu.track(items, [&](std::uint32_t id) { chosen.push_back(id); });
    ASSERT_EQ(desktop.windows.size(), 1u);
    auto& window = *desktop.windows[0];
    auto fonts = make_pane_fonts(1.5);
    // The layout without any limit of the work area, as the measure of what had to be cut or
    // scrolled.
    const auto uncut = lay_out_menu(items, *fonts, 1.5);
    // Guards the premise: with a menu that fits, the checks below would say nothing about
    // scrolling.
    ASSERT_GT(uncut.height, 600) << "a menu taller than the work area";
    EXPECT_EQ(window.outer.top, 0);
    EXPECT_EQ(window.outer.bottom, 600);
    EXPECT_LE(window.outer.right, 1024);
    EXPECT_LT(window.outer.width(), uncut.width) << "the long name is cut, not the menu widened";
    ASSERT_TRUE(desktop.paint_all());
    // The picture is as high as the window, not as the whole menu.
    EXPECT_EQ(window.picture_height, window.outer.height());

    // Up from nothing wraps to the last row and scrolls it into view, just above the lower arrow,
    // where a click chooses it.
    window.send(platform::pane_input::Key{platform::PaneKey::Up});
    // 26 units at 1.5 are 39 pixels, the height of a row and of the arrow strip at the bottom.
    const int row = dip_pixels(26, 1.5);
    // In a window 600 high this is 600 - 39 - 19 = 542: the strip takes 561 to 600, so the last
    // row lies from 522 to 561 and the click lands at its middle.
    window.send(platform::pane_input::ButtonUp{window.outer.width() / 2, window.outer.height() - row - row / 2});
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{4});
}

TEST(TrayPopup, EscClosesTheInnermostLevelAndThenTheMenu) {
    test::SimulatedPaneDesktop desktop;
    PanePopupMenu menu(desktop, [] { return false; });
    std::vector<std::uint32_t> chosen;
    const auto [top_window, sub_window] = open_idle_submenu(desktop, menu, chosen);
    ASSERT_NE(sub_window, nullptr);
    auto& top = *top_window;
    auto& sub = *sub_window;
    // Escape goes to the inner window first. Closing that level is not an answer, so the callback
    // must stay silent until the top level closes too.
    sub.send(platform::pane_input::Key{platform::PaneKey::Escape});
    EXPECT_FALSE(sub.shown);
    EXPECT_TRUE(top.shown);
    EXPECT_TRUE(chosen.empty());
    top.send(platform::pane_input::Key{platform::PaneKey::Escape});
    EXPECT_FALSE(top.shown);
    // A single 0: the two Escapes together end the menu once.
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{0});
}

TEST(TrayPopup, AMenuThatCannotBeDrawnSaysSoAndHoldsNothing) {
    test::SimulatedPaneDesktop desktop;
    // A resource that claims a DPI no screen has: every row is taller than any picture can be.
    desktop.dpi = 96 * 1000;
    // At a scale of 1000 a row of 26 units is 26,000 pixels, and the six rows still fit an area
    // this large. What fails is therefore the picture, not the room on the screen.
    desktop.area = platform::ScreenRect{0, 0, 1000000, 1000000};
    std::vector<std::string> told;
    PanePopupMenu menu(desktop, [] { return false; }, [&](std::string text) { told.push_back(std::move(text)); });
    std::vector<std::uint32_t> chosen;
    menu.track(small_menu(), [&](std::uint32_t id) { chosen.push_back(id); });
    EXPECT_TRUE(desktop.windows.empty()) << "no window, so nothing holds the pointer";
    // The callback runs even though nothing was shown, with the same 0 as a dismissal, so the
    // caller is not left waiting for an answer.
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{0});
    ASSERT_EQ(told.size(), 1u);
    // Only the start of the text is pinned; what follows may change freely.
    EXPECT_TRUE(told[0].starts_with("The menu could not be shown: no picture of ")) << told[0];
}

TEST(TrayPopup, TheIconsSecondaryClickShowsTheMenuOfTheStateAndCarriesOutTheChoice) {
    auto loop = platform::UiLoop::create();
    ASSERT_TRUE(loop);
    test::SimulatedPaneDesktop desktop;
    TrayPanes panes(desktop);
    // The order of creation matters: the checks below find the status window at index 0 of the
    // desktop and the pairing pane at index 1.
    ASSERT_TRUE(panes.create(PaneKind::StatusWindow, true, false));
    ASSERT_TRUE(panes.create(PaneKind::PairingPane, true, false));
    ScriptedPopupMenu menu;
    menu.choice = 1;
    TrayWindow window{.loop = **loop, .poster = (*loop)->poster(), .panes = panes, .menu = &menu};
    // The test keeps the host's ends of both channels. It reads what the tray asks and sends no
    // answer, since the state below already holds a snapshot.
    auto [asks, asks_received] = thread_channel<host::Command>();
    auto [answers_sent, answers] = thread_channel<TrayAnswer>();
    auto s = sample_snapshot();
    // The window procedure is given only a message and finds its state where this call puts it, so
    // this must come before the first click.
    put_tray_state(TrayState{.asks = std::move(asks), .answers = std::move(answers), .snapshot = s, .pipe_name = "CorvaneHost-0123",
                             .mode = mode::Icon{}, .have_answer = true},
                   window);
    tray_window_proc(message::TrayIcon{platform::IconEvent::ContextMenu});
    ASSERT_EQ(menu.shown.size(), 1u);
    // The whole entry is compared, label and id together, because id 2 is what the second click
    // chooses.
    EXPECT_NE(std::ranges::find(menu.shown[0], MenuItem{menu_item::Item{"Show Pairing Code…", 2}}), menu.shown[0].end());
    EXPECT_TRUE(desktop.windows[0]->shown);

    // The pairing code: the host is asked to open pairing and the pairing pane shows.
    menu.choice = 2;
    tray_window_proc(message::TrayIcon{platform::IconEvent::ContextMenu});
    EXPECT_TRUE(desktop.windows[1]->shown);
    // The first message waiting is the pairing request, so showing the status window before it
    // asked the host for nothing.
    EXPECT_EQ(asks_received.try_recv(), host::Command{host::command::BeginPairing{.by = host::Asker::Tray}});
    // The stored state is tied to this test's own menu and panes, so it is taken out before they
    // are destroyed.
    take_tray_state();
}

}  // namespace
}  // namespace corvane::tray

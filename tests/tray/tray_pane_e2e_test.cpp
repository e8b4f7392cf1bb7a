// A real per-user host (`corvane run --tray`, as an unprivileged user) with its tray on a desktop
// as a person has it (openbox, trayer): a click on the icon opens the status window, its "Show
// pairing code…" opens the pairing pane at the work area's bottom-right with a QR code of the
// host's pairing link, a client asks with the link read from that code and is denied, a second
// one asks and a click on Approve (through XTest, as a person's hand) lets it in; the panes'
// frames stay inside the work area all the while.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "nobody_tray_desktop.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/signal_service.hpp"
#include "support/text_files.hpp"
#include "support/xvfb.hpp"
#include "tray_pictures.hpp"
#include "tray_popup.hpp"
#include "tray_screen.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Shot;
using testing::TrayScreen;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 900;
constexpr int kMargin = 16;
constexpr std::uint32_t kButtonFace = 0xFBFBFB;  // an enabled, idle button on the light scheme
constexpr std::uint32_t kAccent = 0x0F6CBD;      // the armed Approve button
constexpr std::uint32_t kCard = 0xDFEBF8;        // the request card

class TrayPaneE2e : public testing::NobodyTrayDesktop {
protected:
    void SetUp() override {
        start_desktop(kScreenWidth, kScreenHeight);
        if (!IsSkipped() && !fs::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    }

    // The window's picture once `wanted` holds for it.
    // Its place counts once a reading after the picture agrees with the one before it: the window
    // manager moves and sizes a frame in more than one request, and a click aimed from a place
    // read in between lands beside what it aims at.
    // The screen is read every 50 ms or so: more often, the reading (a picture of the window, and
    // for the QR code a file and zbarimg) takes the processors from the programs it waits for.
    static std::optional<Shot> shot_when(TrayScreen& screen, const std::string& title, const std::function<bool(const Shot&)>& wanted) {
        std::optional<Shot> found;
        test::eventually(
            [&] {
                const auto window = screen.shown_window(title);
                if (!window) return false;
                auto shot = screen.shot(*window);
                if (!shot || !wanted(*shot)) {
                    std::this_thread::sleep_for(40ms);
                    return false;
                }
                const auto after = screen.client_rect(*window);
                if (!after || after->left != shot->x || after->top != shot->y || after->width() != shot->width ||
                    after->height() != shot->height)
                    return false;
                found = std::move(shot);
                return true;
            },
            30s);
        return found;
    }

    // The end of the host's log, said when a step the host takes part in did not come.
    std::string host_log_end() const {
        const auto text = test::read_text(temp_.path() / "state" / "run.log");
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }

    static std::optional<Shot> shot_with(TrayScreen& screen, const std::string& title, std::uint32_t colour) {
        return shot_when(screen, title, [&](const Shot& shot) { return shot.centre_of(colour).has_value(); });
    }

    // The window with its frame lies inside the work area; the pairing pane of the icon keeps
    // its bottom-right corner a margin inside it.
    static void expect_inside_work_area(TrayScreen& screen, const std::string& title, bool corner, const std::string& when) {
        const auto window = screen.shown_window(title);
        ASSERT_TRUE(window) << title << " is gone " << when;
        const auto framed = screen.framed_rect(*window);
        const auto work = screen.work_area();
        ASSERT_TRUE(framed);
        EXPECT_GE(framed->left, work.left) << title << " " << when;
        EXPECT_GE(framed->top, work.top) << title << " " << when;
        EXPECT_LE(framed->right, work.right) << title << " " << when;
        EXPECT_LE(framed->bottom, work.bottom) << title << " " << when;
        // A frame around it, as openbox draws one: its title bar counts.
        EXPECT_LT(framed->top, screen.client_rect(*window)->top) << title << " " << when;
        if (corner) {
            EXPECT_EQ(framed->right, work.right - kMargin) << when;
            EXPECT_EQ(framed->bottom, work.bottom - kMargin) << when;
        }
    }

    // The link of the QR code the pairing pane shows, once it is another than `old`.
    std::string pairing_link(TrayScreen& screen, const std::string& old) {
        std::string link;
        const auto picture = temp_.path() / "pairing.png";
        const auto shot = shot_when(screen, "Corvane Host: pairing", [&](const Shot& s) {
            if (!s.centre_of(0x000000) || !write_png_rgb(picture, s.width, s.height, s.rgb())) return false;
            const auto decoded = test::run_child("/usr/bin/zbarimg", {"--raw", "-q", picture.string()}, {});
            if (!decoded.out.ends_with("\n")) return false;
            link = decoded.out.substr(0, decoded.out.size() - 1);
            return link != old;
        });
        return shot ? link : std::string();
    }

    // A client that asks to pair with the link, as `name`.
    std::unique_ptr<test::BackgroundChild> client(const std::string& link, const std::string& name, const std::string& folder) {
        return std::make_unique<test::BackgroundChild>(
            fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
            std::vector<std::string>{"client", "--state", (temp_.path() / folder).string(), "--link", link, "--name", name,
                                     "--loopback", "--hold"},
            environment("client-local"));
    }
};

TEST_F(TrayPaneE2e, ThePanesStayInsideTheWorkAreaThroughARequestADenyAndAnApproval) {
    test::BackgroundChild host("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "run", "--tray",
                                "--state", (temp_.path() / "state").string(), "--service", service_.url(), "--name",
                                "Pane host", "--allow-loopback", "--log-file",
                                (temp_.path() / "state" / "run.log").string(), "--exit-after", "180"},
                               environment("local"));
    // A host with nothing paired opens pairing at its start and prints that link.
    const auto first_link = next_line_starting(host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(first_link.empty());
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto icon = screen.wait_for_docked_icon();
    ASSERT_TRUE(icon) << "no icon docked in trayer";
    ASSERT_TRUE(test::eventually([&] { return screen.name(*icon) == "Corvane Host: connected to the service"; }, 30s));

    // The icon's click opens the status window; its one button is "Show pairing code…".
    screen.click_window(*icon);
    const auto status = shot_with(screen, "Corvane Host", kButtonFace);
    ASSERT_TRUE(status) << "no status window with a button";
    expect_inside_work_area(screen, "Corvane Host", false, "when it opens");
    const auto [bx, by] = *status->centre_of(kButtonFace);
    screen.click(bx, by);

    // The pairing pane at the work area's bottom-right corner, with the QR code of the link that
    // "Show pairing code…" opened: a fresh one, not the link printed at the start.
    const auto link = pairing_link(screen, first_link);
    ASSERT_TRUE(link.starts_with("corvane://pair?v=1&host=")) << "no pairing pane with a fresh QR code; last read: " << link;
    expect_inside_work_area(screen, "Corvane Host: pairing", true, "with the QR code");
    EXPECT_EQ(screen.client_rect(*screen.shown_window("Corvane Host: pairing"))->width(), 600);

    // A first client asks: the pane turns into the request card, whose Approve arms itself a
    // moment later. Deny turns it away, and the host closes pairing.
    auto denied = client(link, "Denied client", "denied");
    ASSERT_FALSE(next_line_starting(host, "Denied client wants to pair.").empty());
    const auto asked = shot_when(screen, "Corvane Host: pairing",
                                 [](const Shot& s) { return s.centre_of(kAccent) && s.centre_of(kCard) && s.centre_of(kButtonFace); });
    ASSERT_TRUE(asked) << "no armed request card";
    expect_inside_work_area(screen, "Corvane Host: pairing", true, "with the request");
    const auto [dx, dy] = *asked->centre_of(kButtonFace);
    screen.click(dx, dy);
    // The pane says "Pairing is closed." with its two buttons, as the drawing kit draws it.
    host::Snapshot managed;
    managed.may_manage = true;
    const auto closed_layout = render_pane_picture({.snapshot = &managed, .pairing = true}, 1.0, false);
    ASSERT_TRUE(closed_layout);
    const auto closed = shot_when(screen, "Corvane Host: pairing", [&](const Shot& s) { return s.rgb() == closed_layout->rgb; });
    ASSERT_TRUE(closed) << "the pane did not turn to \"Pairing is closed.\" after Deny";
    expect_inside_work_area(screen, "Corvane Host: pairing", true, "after the deny");

    // "Show pairing code" of the closed pane opens pairing again; a second client asks with the
    // new link and Approve lets it in.
    const auto again = std::ranges::find(closed_layout->zones, PaneAction{action::ShowPairing{}}, &HitZone::action);
    ASSERT_NE(again, closed_layout->zones.end());
    screen.click(closed->x + (again->rect.left + again->rect.right) / 2, closed->y + (again->rect.top + again->rect.bottom) / 2);
    const auto second_link = pairing_link(screen, link);
    ASSERT_TRUE(second_link.starts_with("corvane://pair?v=1&host="))
        << "no second QR code after a click at " << closed->x + (again->rect.left + again->rect.right) / 2 << ","
        << closed->y + (again->rect.top + again->rect.bottom) / 2 << " on the closed pane at " << closed->x << "," << closed->y
        << "; last read: \"" << second_link << "\"; the host's log ends:\n"
        << host_log_end();
    expect_inside_work_area(screen, "Corvane Host: pairing", true, "with the second QR code");

    auto approved = client(second_link, "Pane client", "client");
    ASSERT_FALSE(next_line_starting(host, "Pane client wants to pair.").empty());
    const auto armed = shot_with(screen, "Corvane Host: pairing", kAccent);
    ASSERT_TRUE(armed) << "Approve never armed";
    expect_inside_work_area(screen, "Corvane Host: pairing", true, "with the second request");
    const auto [ax, ay] = *armed->centre_of(kAccent);
    screen.click(ax, ay);
    EXPECT_FALSE(next_line_starting(*approved, "connected to ").empty());
    EXPECT_FALSE(next_line_starting(host, "Paired with Pane client.").empty());
    // The pane says so, with its primary Done button.
    ASSERT_TRUE(shot_when(screen, "Corvane Host: pairing", [](const Shot& s) { return s.centre_of(kAccent) && !s.centre_of(kCard); }));
    expect_inside_work_area(screen, "Corvane Host: pairing", true, "after the approval");
    expect_inside_work_area(screen, "Corvane Host", false, "after the approval");

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_for_exit(), 0);
}

// The icon's secondary click shows the menu as a popup at the pointer, drawn by the tray; a click
// on its last row, "Quit Corvane Host" for a host of this user's, ends the host.
TEST_F(TrayPaneE2e, TheIconsMenuPopsUpAtThePointerAndItsQuitEndsTheHost) {
    const auto log = temp_.path() / "state" / "run.log";
    test::BackgroundChild host("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "run", "--tray",
                                "--state", (temp_.path() / "state").string(), "--service", service_.url(), "--name",
                                "Menu host", "--allow-loopback", "--log-file", log.string(), "--exit-after", "120"},
                               environment("local"));
    ASSERT_FALSE(next_line_starting(host, "corvane://pair?v=1&host=").empty());
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto icon = screen.wait_for_docked_icon();
    ASSERT_TRUE(icon) << "no icon docked in trayer";
    ASSERT_TRUE(test::eventually([&] { return screen.name(*icon) == "Corvane Host: connected to the service"; }, 30s));

    // The secondary button on the icon, where trayer shows it.
    const auto at = screen.client_rect(*icon);
    ASSERT_TRUE(at);
    const int pointer_x = (at->left + at->right) / 2;
    const int pointer_y = (at->top + at->bottom) / 2;
    screen.click(pointer_x, pointer_y, 3);
    std::optional<Shot> shot;
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto popup = screen.shown_window("Corvane Host", true);
            if (!popup) return false;
            shot = screen.shot(*popup);
            // Drawn: more than the background's one colour.
            return shot && !shot->pixels.empty() &&
                   std::ranges::any_of(shot->pixels, [&](std::uint32_t pixel) { return pixel != shot->pixels.front(); });
        },
        30s))
        << "no menu popped up";
    EXPECT_EQ(shot->y + shot->height, pointer_y) << "the menu stands on the pointer";
    EXPECT_LE(shot->x, pointer_x);
    EXPECT_GT(shot->x + shot->width, pointer_x);

    // The last row sits one edge above the menu's bottom, as any row of the tray's layout.
    auto fonts = make_pane_fonts(1.0);
    ASSERT_TRUE(fonts);
    const std::vector<MenuItem> one{{menu_item::Item{"Quit Corvane Host", 1}}};
    const auto layout = lay_out_menu(one, *fonts, 1.0);
    const auto& row = layout.rows[0].rect;
    const int row_centre = shot->y + shot->height - (layout.height - row.bottom) - (row.bottom - row.top) / 2;
    screen.click(shot->x + shot->width / 2, row_centre);
    EXPECT_EQ(host.wait_for_exit(), 0);
    EXPECT_NE(test::read_text(log).find("asked to end from the tray"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tray

// A real per-user host (`corvane run --tray`, as an unprivileged user) with its tray on the test's
// X server: a click on the icon opens the status window, its "Show pairing code…" opens the
// pairing pane at the screen's bottom-right with a QR code of the host's pairing link, a client
// pairs with the link read from that code, and a click on Approve (through XTest, as a person's hand)
// lets it in.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "nobody_tray_desktop.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/signal_service.hpp"
#include "support/text_files.hpp"
#include "support/x_tray_manager.hpp"
#include "support/xvfb.hpp"
#include "tray_pictures.hpp"
#include "tray_popup.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 900;
constexpr std::uint32_t kButtonFace = 0xFBFBFB;  // an enabled, idle button on the light scheme
constexpr std::uint32_t kAccent = 0x0F6CBD;      // the armed Approve button


struct Shot {
    int x = 0;  // the window's place on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB

    // The bounding box of every pixel of the colour, as its centre on the screen.
    std::optional<std::pair<int, int>> centre_of(std::uint32_t colour) const {
        int left = width, top = height, right = -1, bottom = -1;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                if (pixels[static_cast<std::size_t>(row) * width + column] != colour) continue;
                left = std::min(left, column);
                right = std::max(right, column);
                top = std::min(top, row);
                bottom = std::max(bottom, row);
            }
        }
        if (right < 0) return std::nullopt;
        return std::pair(x + (left + right) / 2, y + (top + bottom) / 2);
    }
};

// The test's own view of the screen: the pane windows by their titles, their pictures, and a
// hand on the pointer.
class ScreenLook {
public:
    explicit ScreenLook(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        // A window that goes between two requests is no failure of the test's.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~ScreenLook() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // The shown top-level window with this title.
    std::optional<Window> shown_window(const std::string& title) {
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<Window> found;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root_back, &parent, &children, &count) == 0) return std::nullopt;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    std::optional<Shot> shot(Window window) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
        Shot shot;
        shot.width = attributes.width;
        shot.height = attributes.height;
        Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &shot.x, &shot.y, &child);
        XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(shot.width), static_cast<unsigned>(shot.height), AllPlanes,
                                  ZPixmap);
        if (image == nullptr) return std::nullopt;
        for (int row = 0; row < shot.height; ++row) {
            for (int column = 0; column < shot.width; ++column) shot.pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFF);
        }
        XDestroyImage(image);
        return shot;
    }

    bool override_redirect(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.override_redirect;
    }

    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }

    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

class TrayPaneE2e : public testing::NobodyTrayDesktop {
protected:
    void SetUp() override {
        start_desktop(kScreenWidth, kScreenHeight);
        if (!IsSkipped() && !fs::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    }

    // The window's picture once it holds the colour.
    std::optional<Shot> shot_with(ScreenLook& look, const std::string& title, std::uint32_t colour) {
        std::optional<Shot> found;
        test::eventually([&] {
            const auto window = look.shown_window(title);
            if (!window) return false;
            auto shot = look.shot(*window);
            if (!shot || !shot->centre_of(colour)) return false;
            found = std::move(shot);
            return true;
        });
        return found;
    }
};

TEST_F(TrayPaneE2e, ThePairingPaneShowsTheLinkAsAQrCodeAndItsApproveLetsTheDeviceIn) {
    test::BackgroundChild host("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "run", "--tray",
                                "--state", (temp_.path() / "state").string(), "--service", service_.url(), "--name",
                                "Pane host", "--allow-loopback", "--log-file",
                                (temp_.path() / "state" / "run.log").string(), "--exit-after", "120"},
                               environment("local"));
    // A host with nothing paired opens pairing at its start and prints that link.
    const auto first_link = next_line_starting(host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(first_link.empty());
    const auto icon = manager_->wait_for_icon();
    ASSERT_TRUE(icon) << "no tray docked";
    ASSERT_TRUE(test::eventually([&] { return manager_->name(*icon) == "Corvane Host: connected to the service"; }));

    ScreenLook look(xvfb_->display());
    ASSERT_TRUE(look.ok());
    // The icon's click opens the status window; its one button is "Show pairing code…".
    manager_->click(*icon, 1);
    const auto status = shot_with(look, "Corvane Host", kButtonFace);
    ASSERT_TRUE(status) << "no status window with a button";
    const auto [bx, by] = *status->centre_of(kButtonFace);
    look.click(bx, by);

    // The pairing pane at the bottom-right corner, inset by 16 pixels, with the QR code of the
    // link that "Show pairing code…" opened: a fresh one, not the link printed at the start.
    std::optional<Shot> pairing;
    std::string link;
    const auto picture = temp_.path() / "pairing.png";
    ASSERT_TRUE(test::eventually([&] {
        const auto window = look.shown_window("Corvane Host: pairing");
        if (!window) return false;
        pairing = look.shot(*window);
        if (!pairing || !pairing->centre_of(0x000000)) return false;
        std::vector<std::uint8_t> rgb;
        for (const auto pixel : pairing->pixels) {
            rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
            rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
            rgb.push_back(static_cast<std::uint8_t>(pixel));
        }
        if (!write_png_rgb(picture, pairing->width, pairing->height, rgb)) return false;
        const auto decoded = test::run_child("/usr/bin/zbarimg", {"--raw", "-q", picture.string()}, {});
        if (!decoded.out.ends_with("\n")) return false;
        link = decoded.out.substr(0, decoded.out.size() - 1);
        return link != first_link;
    })) << "no pairing pane with a fresh QR code; last read: " << link;
    EXPECT_TRUE(link.starts_with("corvane://pair?v=1&host=")) << link;
    EXPECT_EQ(pairing->x + pairing->width, kScreenWidth - 16);
    EXPECT_EQ(pairing->y + pairing->height, kScreenHeight - 16);
    EXPECT_EQ(pairing->width, 600);

    // A client asks with that link: the pane turns into the request card, whose Approve arms
    // itself a moment later; the click lets the device in.
    test::BackgroundChild client(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                                 {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name",
                                  "Pane client", "--loopback", "--hold"},
                                 environment("client-local"));
    if (next_line_starting(host, "Pane client wants to pair.").empty()) {
        std::string said;
        for (int i = 0; i < 20; ++i) said += client.read_line(std::chrono::milliseconds(200)) + "\n";
        FAIL() << "the host heard no request; link " << link << "; the client said:\n" << said;
    }
    const auto armed = shot_with(look, "Corvane Host: pairing", kAccent);
    ASSERT_TRUE(armed) << "Approve never armed";
    EXPECT_TRUE(armed->centre_of(0xDFEBF8).has_value()) << "no request card";
    const auto [ax, ay] = *armed->centre_of(kAccent);
    look.click(ax, ay);
    EXPECT_FALSE(next_line_starting(client, "connected to ").empty());
    EXPECT_FALSE(next_line_starting(host, "Paired with Pane client.").empty());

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
    const auto icon = manager_->wait_for_icon();
    ASSERT_TRUE(icon) << "no tray docked";
    ASSERT_TRUE(test::eventually([&] { return manager_->name(*icon) == "Corvane Host: connected to the service"; }));

    ScreenLook look(xvfb_->display());
    ASSERT_TRUE(look.ok());
    constexpr int kPointerX = 900;
    constexpr int kPointerY = 700;
    look.move(kPointerX, kPointerY);
    manager_->click(*icon, 3);
    std::optional<Window> popup;
    std::optional<Shot> shot;
    ASSERT_TRUE(test::eventually([&] {
        popup = look.shown_window("Corvane Host");
        if (!popup || !look.override_redirect(*popup)) return false;
        shot = look.shot(*popup);
        // Drawn: more than the background's one colour.
        return shot && !shot->pixels.empty() &&
               std::ranges::any_of(shot->pixels, [&](std::uint32_t pixel) { return pixel != shot->pixels.front(); });
    })) << "no menu popped up";
    EXPECT_EQ(shot->y + shot->height, kPointerY) << "the menu stands on the pointer";
    EXPECT_LE(shot->x, kPointerX);
    EXPECT_GT(shot->x + shot->width, kPointerX);

    // The last row sits one edge above the menu's bottom, as any row of the tray's layout.
    auto fonts = make_pane_fonts(1.0);
    ASSERT_TRUE(fonts);
    const std::vector<MenuItem> one{{menu_item::Item{"Quit Corvane Host", 1}}};
    const auto layout = lay_out_menu(one, *fonts, 1.0);
    const auto& row = layout.rows[0].rect;
    const int row_centre = shot->y + shot->height - (layout.height - row.bottom) - (row.bottom - row.top) / 2;
    look.click(shot->x + shot->width / 2, row_centre);
    EXPECT_EQ(host.wait_for_exit(), 0);
    EXPECT_NE(test::read_text(log).find("asked to end from the tray"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tray

// A real per-user host (`corvane run --tray`, as an unprivileged user) starts its own tray on the
// test's desktop: the icon docks in trayer and follows the host through the service connection,
// a pairing request and a paired client's session, and goes with it.
#include <csignal>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/tray/tray_icon_picture.hpp"
#include "nobody_tray_desktop.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/signal_service.hpp"
#include "support/xvfb.hpp"
#include "tray_screen.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dark grey on a taskbar whose theme nobody set: GTK's default theme is light.
constexpr std::uint32_t kHostRunIconColour = 0x202020;

class TrayHostRun : public testing::NobodyTrayDesktop {
protected:
    void SetUp() override { start_desktop(640, 480); }

    void expect_icon(testing::TrayScreen& screen, unsigned long window, TrayIconKind kind, const std::string& tooltip) {
        std::optional<testing::Shot> shot;
        EXPECT_TRUE(test::eventually([&] {
            shot = screen.shot(window);
            return shot && testing::shows_icon(*shot, static_cast<std::uint8_t>(kind), kHostRunIconColour) && screen.name(window) == tooltip;
        })) << "kind " << int(kind) << ", tooltip now: " << screen.name(window) << ", icon " << (shot ? shot->width : 0) << "x"
            << (shot ? shot->height : 0) << ", icon windows " << screen.icon_windows().size();
    }
};

TEST_F(TrayHostRun, TheHostsTrayShowsItsServiceItsPairingRequestAndItsSession) {
    test::BackgroundChild host("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "run", "--tray",
                                "--state", (temp_.path() / "state").string(), "--service", service_.url(), "--name",
                                "Tray host", "--pair", "--allow-loopback", "--log-file",
                                (temp_.path() / "state" / "run.log").string(), "--exit-after", "120"},
                               environment("local"));
    const auto link = next_line_starting(host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(link.empty());
    testing::TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto icon = screen.wait_for_docked_icon();
    ASSERT_TRUE(icon) << "no tray docked";
    expect_icon(screen, *icon, TrayIconKind::Idle, "Corvane Host: connected to the service");

    // A client asks to pair: the host waits for its console's answer meanwhile.
    test::BackgroundChild client(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                                 {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name",
                                  "Tray client", "--loopback", "--hold"},
                                 environment("client-local"));
    ASSERT_FALSE(next_line_starting(host, "Tray client wants to pair.").empty());
    expect_icon(screen, *icon, TrayIconKind::Asking, "Corvane Host: Tray client asks to pair");

    ASSERT_TRUE(host.write_line("y"));
    ASSERT_FALSE(next_line_starting(client, "connected to ").empty());
    expect_icon(screen, *icon, TrayIconKind::Session, "Corvane Host: Tray client is connected");

    // The tray ends with its host, and its icon with it.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_for_exit(), 0);
    EXPECT_TRUE(test::eventually([&] { return screen.icon_windows().empty(); }));
}

}  // namespace
}  // namespace corvane::tray

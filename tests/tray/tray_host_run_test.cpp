// A real per-user host (`corvane run --tray`, as an unprivileged user) starts its own tray on the
// test's X server: the icon docks in the test's notification area and follows the host through
// the service connection, a pairing request and a paired client's session, and goes with it.
#include <csignal>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/tray/tray_icon_picture.hpp"
#include "scripted_tray_host.hpp"
#include "nobody_tray_desktop.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/x_tray_manager.hpp"
#include "support/xvfb.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kHostIconSize = 16;

std::vector<std::uint8_t> docked_picture(TrayIconKind kind) {
    // White on a taskbar whose theme nobody set; a 32-bit window keeps it premultiplied.
    auto picture = draw_tray_icon(kHostIconSize, static_cast<std::uint8_t>(kind), 0xFFFFFF);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) picture[i + c] = static_cast<std::uint8_t>((picture[i + c] * picture[i + 3] + 127) / 255);
    }
    return picture;
}

class TrayHostRun : public testing::NobodyTrayDesktop {
protected:
    void SetUp() override {
        start_desktop(640, 480);
    }

    void expect_icon(unsigned long window, TrayIconKind kind, const std::string& tooltip) {
        const auto expected = docked_picture(kind);
        EXPECT_TRUE(testing::eventually([&] { return manager_->pixels(window) == expected && manager_->name(window) == tooltip; }))
            << "kind " << int(kind) << ", tooltip now: " << manager_->name(window);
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
    const auto icon = manager_->wait_for_icon();
    ASSERT_TRUE(icon) << "no tray docked";
    expect_icon(*icon, TrayIconKind::Idle, "Corvane Host: connected to the service");

    // A client asks to pair: the host waits for its console's answer meanwhile.
    test::BackgroundChild client(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                                 {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name",
                                  "Tray client", "--loopback", "--hold"},
                                 environment("client-local"));
    ASSERT_FALSE(next_line_starting(host, "Tray client wants to pair.").empty());
    expect_icon(*icon, TrayIconKind::Asking, "Corvane Host: Tray client asks to pair");

    ASSERT_TRUE(host.write_line("y"));
    ASSERT_FALSE(next_line_starting(client, "connected to ").empty());
    expect_icon(*icon, TrayIconKind::Session, "Corvane Host: Tray client is connected");

    // The tray ends with its host.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_for_exit(), 0);
    EXPECT_TRUE(testing::eventually([&] { return manager_->docked().empty(); }));
}

}  // namespace
}  // namespace corvane::tray

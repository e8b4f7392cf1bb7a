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
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/x_tray_manager.hpp"
#include "support/xvfb.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobodyUser = 65534;
constexpr std::uint32_t kHostIconSize = 16;

std::vector<std::uint8_t> docked_picture(TrayIconKind kind) {
    // White on a taskbar whose theme nobody set; a 32-bit window keeps it premultiplied.
    auto picture = draw_tray_icon(kHostIconSize, static_cast<std::uint8_t>(kind), 0xFFFFFF);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) picture[i + c] = static_cast<std::uint8_t>((picture[i + c] * picture[i + 3] + 127) / 255);
    }
    return picture;
}

// The next line of the child that starts with the prefix, or empty.
std::string next_line_starting(test::BackgroundChild& child, std::string_view prefix) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = child.read_line(60s);
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

class TrayHostRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = test::Xvfb::start(test::Xvfb::Options{.width = 640, .height = 480}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        manager_ = test::XTrayManager::start(xvfb_->display(), why);
        ASSERT_TRUE(manager_) << why;
        for (const auto* sub : {"home", "appdata", "local", "state", "client", "client-local"}) {
            fs::create_directories(temp_.path() / sub);
            ASSERT_EQ(::chown((temp_.path() / sub).c_str(), kNobodyUser, kNobodyUser), 0) << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        // The host starts its tray from its own path, which its user must reach.
        std::error_code linked;
        fs::create_hard_link(test::corvane_program(), program(), linked);
        if (linked) fs::copy_file(test::corvane_program(), program());
    }

    fs::path program() const { return temp_.path() / "corvane"; }

    std::map<std::string, std::string> environment(std::string_view local) const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"DISPLAY", xvfb_->display()},
            {"NO_COLOR", "1"},
        };
    }

    void expect_icon(unsigned long window, TrayIconKind kind, const std::string& tooltip) {
        const auto expected = docked_picture(kind);
        EXPECT_TRUE(testing::eventually([&] { return manager_->pixels(window) == expected && manager_->name(window) == tooltip; }))
            << "kind " << int(kind) << ", tooltip now: " << manager_->name(window);
    }

    test::TempFolder temp_;
    test::SignalService service_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::XTrayManager> manager_;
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

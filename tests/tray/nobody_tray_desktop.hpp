#pragma once

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/file_locks.hpp"
#include "support/signal_service.hpp"
#include "support/trayer.hpp"
#include "support/window_desktop.hpp"
#include "support/xvfb.hpp"

namespace corvane::tray::testing {

// One tray desktop at a time on this machine: two of them at once on two busy processors have
// left a click on a tray unanswered for half a minute, a wait no person at a desktop meets. Held
// from the start of the desktop until its X server has ended.
class TrayDesktopTurn : public test::MachineLock {
public:
    TrayDesktopTurn() : MachineLock("/tmp/corvane-test-tray-desktop.lock", LOCK_EX) {}
};

// A desktop as a person has one: an X server of the test's own with openbox managing its windows
// and trayer as its notification area; they end with it, trayer and openbox first.
struct TrayDesktop {
    std::unique_ptr<TrayDesktopTurn> turn;
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<test::RunningWindowManager> window_manager;
    std::unique_ptr<test::Trayer> trayer;

    // Skips the test when Xvfb or trayer cannot start; `home` is the desktop programs' HOME.
    void start(int width, int height, const std::filesystem::path& home) {
        std::string why;
        turn = std::make_unique<TrayDesktopTurn>();
        xvfb = test::Xvfb::start(test::Xvfb::Options{.width = width, .height = height}, why);
        if (!xvfb) GTEST_SKIP() << why;
        std::filesystem::create_directories(home);
        const std::map<std::string, std::string> environment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"DISPLAY", xvfb->display()}};
        window_manager = test::RunningWindowManager::start(xvfb->display(), environment, why);
        ASSERT_TRUE(window_manager) << why;
        trayer = test::Trayer::start(xvfb->display(), environment, why);
        if (!trayer) GTEST_SKIP() << why;
    }

    ~TrayDesktop() {
        trayer.reset();
        window_manager.reset();
    }
};

// A desktop for a real per-user host that runs as nobody: the desktop above, a signalling
// service, folders that user may write and a copy of the program it may reach (the host starts
// its tray from its own path).
class NobodyTrayDesktop : public ::testing::Test {
protected:
    static constexpr uid_t kNobodyUser = 65534;

    // Skips the test when Xvfb or trayer cannot start.
    void start_desktop(int width, int height) {
        desktop_.start(width, height, temp_.path() / "desktop");
        if (IsSkipped() || HasFatalFailure()) return;
        for (const auto* sub : {"home", "appdata", "local", "state", "client", "client-local"}) {
            std::filesystem::create_directories(temp_.path() / sub);
            ASSERT_EQ(::chown((temp_.path() / sub).c_str(), kNobodyUser, kNobodyUser), 0) << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        std::filesystem::create_directories(temp_.path() / "root");
        std::error_code linked;
        std::filesystem::create_hard_link(test::corvane_program(), program(), linked);
        if (linked) std::filesystem::copy_file(test::corvane_program(), program());
    }

    std::filesystem::path program() const { return temp_.path() / "corvane"; }
    const std::string& display() const { return desktop_.xvfb->display(); }

    // The environment of a program of that user's, with `local` its local application data.
    std::map<std::string, std::string> environment(std::string_view local) const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"DISPLAY", display()},
            {"NO_COLOR", "1"},
        };
    }

    // The child's next line that starts with the prefix, within a minute; empty when none came.
    static std::string next_line_starting(test::BackgroundChild& child, std::string_view prefix) {
        return test::line_starting(child, prefix, std::chrono::seconds(60));
    }

    test::TempFolder temp_;
    test::SignalService service_;
    TrayDesktop desktop_;
};

}  // namespace corvane::tray::testing

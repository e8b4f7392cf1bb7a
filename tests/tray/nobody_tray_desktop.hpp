#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/trayer.hpp"
#include "support/window_desktop.hpp"
#include "support/xvfb.hpp"

// A desktop for a real per-user host that runs as nobody, as a person has one: an X server of the
// test's own with openbox managing its windows and trayer as its notification area, a signalling
// service, folders that user may write and a copy of the program it may reach (the host starts
// its tray from its own path).
namespace corvane::tray::testing {

class NobodyTrayDesktop : public ::testing::Test {
protected:
    static constexpr uid_t kNobodyUser = 65534;

    // Skips the test when Xvfb cannot start.
    void start_desktop(int width, int height) {
        std::string why;
        xvfb_ = test::Xvfb::start(test::Xvfb::Options{.width = width, .height = height}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        std::filesystem::create_directories(temp_.path() / "desktop");
        const std::map<std::string, std::string> desktop{
            {"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "desktop").string()}, {"DISPLAY", xvfb_->display()}};
        window_manager_ = test::RunningWindowManager::start(xvfb_->display(), desktop, why);
        ASSERT_TRUE(window_manager_) << why;
        trayer_ = test::Trayer::start(xvfb_->display(), desktop, why);
        if (!trayer_) GTEST_SKIP() << why;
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

    // The environment of a program of that user's, with `local` its local application data.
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

    // The child's next line that starts with the prefix, within a minute; empty when none came.
    static std::string next_line_starting(test::BackgroundChild& child, std::string_view prefix) {
        return test::line_starting(child, prefix, std::chrono::seconds(60));
    }

    test::TempFolder temp_;
    test::SignalService service_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::RunningWindowManager> window_manager_;
    std::unique_ptr<test::Trayer> trayer_;
};

}  // namespace corvane::tray::testing

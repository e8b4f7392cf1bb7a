// The desktop's theme as GTK keeps it, and the watch that tells the tray it changed: followed
// down through folders a settings tool makes only when a person first changes a setting.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/platform/desktop_theme.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiveUpTimer = 1;

class DesktopThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("HOME", home_.path().string());
        environment_.unset("XDG_CONFIG_HOME");
        auto loop = UiLoop::create();
        ASSERT_TRUE(loop);
        loop_ = std::move(*loop);
    }

    // Runs the loop until the watch says the settings changed; false when it said nothing
    // within the limit.
    bool change_seen(std::chrono::milliseconds limit = 10s) {
        bool seen = false;
        seen_ = &seen;
        loop_->set_timer(kGiveUpTimer, limit, [this] { loop_->quit(); });
        loop_->run();
        loop_->kill_timer(kGiveUpTimer);
        seen_ = nullptr;
        return seen;
    }

    std::unique_ptr<ThemeWatch> start_watch() {
        return ThemeWatch::start(*loop_, [this] {
            if (seen_ != nullptr) *seen_ = true;
            loop_->quit();
        });
    }

    test::TempFolder home_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<UiLoop> loop_;
    bool* seen_ = nullptr;
};

TEST_F(DesktopThemeTest, TheWatchFollowsGtksFoldersAsTheyAreMade) {
    const auto watch = start_watch();
    ASSERT_TRUE(watch) << "nothing watched while ~/.config does not exist";
    EXPECT_EQ(read_theme_value(ThemeValue::AppsUseLightTheme), 1u) << "no settings: GTK's default theme is light";

    // A folder beside the one GTK's path goes through is none of the theme's business.
    fs::create_directory(home_.path() / "Documents");
    EXPECT_FALSE(change_seen(300ms));

    const auto config = home_.path() / ".config";
    fs::create_directory(config);
    EXPECT_TRUE(change_seen()) << "~/.config made";
    fs::create_directory(config / "gtk-3.0");
    EXPECT_TRUE(change_seen()) << "gtk-3.0 made";
    std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    EXPECT_TRUE(change_seen()) << "the settings written";
    EXPECT_EQ(read_theme_value(ThemeValue::AppsUseLightTheme), 0u) << "dark";
}

// GTK's default theme is light: only a setting GTK reads as a yes makes the desktop dark, for the
// apps and the taskbar alike.
TEST_F(DesktopThemeTest, OnlyAPreferenceForDarkMakesTheDesktopDark) {
    const struct {
        std::optional<std::string> settings;  // none: no settings file
        std::uint32_t light;
    } cases[] = {
        {std::nullopt, 1},
        {"[Settings]\ngtk-theme-name=Adwaita\n", 1},
        {"[Settings]\ngtk-application-prefer-dark-theme=1\n", 0},
        {"[Settings]\ngtk-application-prefer-dark-theme = true\n", 0},
        {"[Settings]\ngtk-application-prefer-dark-theme=0\n", 1},
        {"[Settings]\ngtk-application-prefer-dark-theme=false\n", 1},
        {"[Settings]\ngtk-application-prefer-dark-theme=maybe\n", 1},
    };
    const auto folder = home_.path() / ".config" / "gtk-3.0";
    for (const auto& c : cases) {
        fs::remove_all(folder);
        if (c.settings) {
            fs::create_directories(folder);
            std::ofstream(folder / "settings.ini") << *c.settings;
        }
        const auto what = c.settings.value_or("no file");
        EXPECT_EQ(read_theme_value(ThemeValue::AppsUseLightTheme), c.light) << what;
        EXPECT_EQ(read_theme_value(ThemeValue::SystemUsesLightTheme), c.light) << what;
    }
}

}  // namespace
}  // namespace corvane::platform

// The `tray` command as its own process, on an X server and a notification area of the test's
// own, fed by a scripted host on a real control pipe.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/service_host_end.hpp"
#include "corvane/tray/tray_icon_picture.hpp"
#include "scripted_tray_host.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/trayer.hpp"
#include "support/x_tray_manager.hpp"
#include "support/xvfb.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTrayPipe = "CorvaneHost-0123456789abcdef";
// No desktop theme is set up for the tray: GTK's default theme is light, and so is the taskbar;
// the icon is dark grey.
constexpr std::uint32_t kIconColour = 0x202020;
constexpr std::uint32_t kIconSize = 16;


// The picture as a 32-bit window holds it: premultiplied by its alpha.
std::vector<std::uint8_t> premultiplied(std::vector<std::uint8_t> picture) {
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) picture[i + c] = static_cast<std::uint8_t>((picture[i + c] * picture[i + 3] + 127) / 255);
    }
    return picture;
}

std::vector<std::uint8_t> expected_icon(TrayIconKind kind, std::uint32_t colour = kIconColour, std::uint32_t size = kIconSize) {
    return premultiplied(draw_tray_icon(size, static_cast<std::uint8_t>(kind), colour));
}

host::Reply reply_with(bool connected) {
    host::Reply reply;
    reply.state.host_name = "desk";
    reply.state.service_connected = connected;
    return reply;
}

class TrayE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = test::Xvfb::start(test::Xvfb::Options{.width = 640, .height = 480}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        environment_.set("XDG_RUNTIME_DIR", runtime_folder().string());
        fs::create_directories(folder_.path() / "home");
    }

    fs::path runtime_folder() const { return folder_.path() / "run"; }

    std::map<std::string, std::string> tray_environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (folder_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", runtime_folder().string()},
            {"DISPLAY", xvfb_->display()},
            {"CORVANE_SYSTEM_ROOT", (folder_.path() / "root").string()},
        };
    }

    void start_tray_manager() {
        std::string why;
        manager_ = test::XTrayManager::start(xvfb_->display(), why);
        ASSERT_TRUE(manager_) << why;
    }

    // A process that stands for the host's own: the tray ends when it does.
    void start_host_process() {
        host_process_ = std::make_unique<test::BackgroundChild>("/bin/sleep", std::vector<std::string>{"600"},
                                                                std::map<std::string, std::string>{});
    }

    void start_tray(std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"tray", "--pipe", kTrayPipe, "--host-pid", std::to_string(host_process_->pid())};
        words.insert(words.end(), extra.begin(), extra.end());
        tray_ = std::make_unique<test::BackgroundChild>(test::corvane_program(), words, tray_environment());
    }

    // Starts the host's process and its tray beside a scripted host that answers as connected:
    // the icon once docked and showing that, none when it never docks.
    std::optional<unsigned long> dock_connected_icon() {
        start_host_process();
        start_tray();
        const auto icon = manager_->wait_for_icon();
        if (icon) expect_icon(*icon, TrayIconKind::Idle, "Corvane Host: connected to the service");
        return icon;
    }

    // Waits until the docked icon shows the picture (at that size) and the tooltip.
    void expect_icon(unsigned long window, TrayIconKind kind, const std::string& tooltip, std::uint32_t size = kIconSize) {
        const auto expected = expected_icon(kind, kIconColour, size);
        EXPECT_TRUE(testing::eventually([&] { return manager_->pixels(window) == expected && manager_->name(window) == tooltip; }))
            << "kind " << int(kind) << ", tooltip now: " << manager_->name(window);
    }

    test::TempFolder folder_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::XTrayManager> manager_;
    std::unique_ptr<test::BackgroundChild> host_process_;
    std::unique_ptr<test::BackgroundChild> tray_;
};

TEST_F(TrayE2e, TheIconDocksAndFollowsTheHostsState) {
    start_tray_manager();
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    start_host_process();
    start_tray();
    const auto icon = manager_->wait_for_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(manager_->width(*icon), kIconSize);
    expect_icon(*icon, TrayIconKind::Idle, "Corvane Host: connected to the service");

    auto session = reply_with(true);
    session.state.session = host::SessionInfo{.client_name = "Laptop"};
    host.set_reply(session);
    expect_icon(*icon, TrayIconKind::Session, "Corvane Host: Laptop is connected");

    // A name long enough to be cut: the tooltip keeps 127 UTF-16 units.
    auto asking = reply_with(true);
    const std::string long_name(150, 'n');
    asking.state.request = host::Request{.device_id = std::string(64, 'a'), .name = long_name, .code = "123456"};
    host.set_reply(asking);
    expect_icon(*icon, TrayIconKind::Asking, ("Corvane Host: " + long_name).substr(0, 127));

    host.set_reply(reply_with(false));
    expect_icon(*icon, TrayIconKind::Off, "Corvane Host: not connected to the service");
}

TEST_F(TrayE2e, WithoutAHostTheIconIsOffFadedWithClearCorners) {
    start_tray_manager();
    start_host_process();
    start_tray();
    const auto icon = manager_->wait_for_icon();
    ASSERT_TRUE(icon);
    expect_icon(*icon, TrayIconKind::Off, "Corvane Host: not running");
    const auto pixels = manager_->pixels(*icon);
    ASSERT_EQ(pixels.size(), kIconSize * kIconSize * 4);
    // Inside the front screen: white at 0.45 opacity.
    const auto inside = (10 * kIconSize + 10) * 4;
    EXPECT_EQ(pixels[inside + 3], 115);
    for (const auto corner : {0u, kIconSize - 1, kIconSize * (kIconSize - 1), kIconSize * kIconSize - 1}) {
        EXPECT_EQ(pixels[corner * 4 + 3], 0) << "corner " << corner;
    }
}

// The service's tray, while the service's host keeps ending at its start: its tooltip says why,
// as the service noted it, for as long as the service knows.
TEST_F(TrayE2e, TheServicesTraySaysWhyItsHostIsNotRunning) {
    start_tray_manager();
    environment_.set("CORVANE_SYSTEM_ROOT", (folder_.path() / "root").string());
    ASSERT_TRUE(platform::note_service_host_end(
        {.session = "c7", .exit_code = 1u, .error = "--fps takes a number: `abc` is not a decimal number"}));
    tray_ = std::make_unique<test::BackgroundChild>(test::corvane_program(),
                                                    std::vector<std::string>{"tray", "--pipe", "CorvaneHost"},
                                                    tray_environment());
    const auto icon = manager_->wait_for_icon();
    ASSERT_TRUE(icon);
    expect_icon(*icon, TrayIconKind::Off,
                "Corvane Host: not running: --fps takes a number: `abc` is not a decimal number (exit code 1)");
    platform::forget_service_host_end();
    expect_icon(*icon, TrayIconKind::Off, "Corvane Host: not running");
}

TEST_F(TrayE2e, OneIconTrayPerPipeAndTheTrayEndsWithItsHost) {
    start_tray_manager();
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    start_host_process();
    start_tray();
    ASSERT_TRUE(manager_->wait_for_icon());

    const auto second = test::run_child(test::corvane_program(), {"tray", "--pipe", kTrayPipe}, tray_environment());
    EXPECT_EQ(second.exit_code, 0) << second.output();
    EXPECT_EQ(manager_->docked().size(), 1u);

    host_process_->signal(SIGKILL);
    EXPECT_EQ(tray_->wait_for_exit(30s), 0);
    EXPECT_TRUE(testing::eventually([&] { return manager_->docked().empty(); }));
}

TEST_F(TrayE2e, TheIconComesBackWhenTheNotificationAreaStartsAgain) {
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    start_host_process();
    // Before any notification area runs: the tray waits for one.
    start_tray();
    std::this_thread::sleep_for(300ms);
    start_tray_manager();
    const auto first = manager_->wait_for_icon();
    ASSERT_TRUE(first);
    expect_icon(*first, TrayIconKind::Idle, "Corvane Host: connected to the service");

    manager_->stop();
    manager_->restart();
    const auto again = manager_->wait_for_icon();
    ASSERT_TRUE(again);
    expect_icon(*again, TrayIconKind::Idle, "Corvane Host: connected to the service");
}

// Which notification area a tray meets, and when it starts beside the tray.
enum class Area { TestsOwn, Trayer };
enum class AreaStart {
    Before,  // the area runs when the tray starts
    With,    // the tray starts as the area does: trayer's own start beside it; the test's area holds
             // its announcement until the tray has docked into it on its own
    After,   // the tray waits for an area, which starts 300 ms later
};
struct StartOrder {
    Area area;
    AreaStart start;
};

std::string start_order_name(const ::testing::TestParamInfo<StartOrder>& info) {
    const std::string area = info.param.area == Area::TestsOwn ? "TheTestsOwnArea" : "Trayer";
    switch (info.param.start) {
        case AreaStart::Before: return area + "StartedBeforeTheTray";
        case AreaStart::With: return area + "StartedWithTheTray";
        case AreaStart::After: return area + "StartedAfterTheTray";
    }
    return area;
}

class TrayE2eStartOrder : public TrayE2e, public ::testing::WithParamInterface<StartOrder> {};

// However the tray and its notification area start, the tray's one icon docks, and stays the one
// window docked: an area's announcement of itself never takes out an icon it already holds.
TEST_P(TrayE2eStartOrder, TheTrayDocksOneIconThatStays) {
    const auto [area, start] = GetParam();
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    start_host_process();
    if (area == Area::TestsOwn) {
        if (start == AreaStart::Before) start_tray_manager();
        if (start == AreaStart::With) {
            std::string why;
            manager_ = test::XTrayManager::start(xvfb_->display(), why, test::XTrayManager::Announcing::WhenTold);
            ASSERT_TRUE(manager_) << why;
        }
        start_tray();
        if (start == AreaStart::After) {
            std::this_thread::sleep_for(300ms);
            start_tray_manager();
        }
        const auto icon = manager_->wait_for_icon();
        ASSERT_TRUE(icon);
        if (start == AreaStart::With) manager_->announce();
        // Events reach the tray in the order they happen: once it has drawn at the size given
        // after the announcement, it has taken that announcement in too.
        manager_->resize(*icon, 24);
        expect_icon(*icon, TrayIconKind::Idle, "Corvane Host: connected to the service", 24);
        EXPECT_EQ(manager_->docked(), std::vector<unsigned long>{*icon});
        return;
    }
    std::string why;
    std::unique_ptr<test::Trayer> trayer;
    const auto start_trayer = [&] {
        trayer = test::Trayer::start(xvfb_->display(), tray_environment(), why);
        if (!trayer) GTEST_SKIP() << why;
    };
    if (start == AreaStart::Before) {
        ASSERT_NO_FATAL_FAILURE(start_trayer());
    }
    if (IsSkipped()) return;
    start_tray();
    if (start == AreaStart::After) std::this_thread::sleep_for(300ms);
    if (start != AreaStart::Before) {
        ASSERT_NO_FATAL_FAILURE(start_trayer());
    }
    if (IsSkipped()) return;
    std::vector<unsigned long> docked;
    ASSERT_TRUE(testing::eventually([&] { return (docked = trayer->docked("corvane")).size() == 1; }, 30s))
        << docked.size() << " icons docked in trayer";
    // Longer than the tray's wait between tries to add its icon: no second icon comes.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(trayer->docked("corvane"), docked);
}

INSTANTIATE_TEST_SUITE_P(, TrayE2eStartOrder,
                         ::testing::Values(StartOrder{Area::TestsOwn, AreaStart::Before},
                                           StartOrder{Area::TestsOwn, AreaStart::With},
                                           StartOrder{Area::TestsOwn, AreaStart::After},
                                           StartOrder{Area::Trayer, AreaStart::Before},
                                           StartOrder{Area::Trayer, AreaStart::With},
                                           StartOrder{Area::Trayer, AreaStart::After}),
                         start_order_name);

// A tray whose host ends while its X server does not answer (stopped, as a hung one is) ends
// all the same, a few seconds later: it does not wait for ever on the server as its windows go.
TEST_F(TrayE2e, TheTrayEndsWithItsHostWhileItsXServerDoesNotAnswer) {
    start_tray_manager();
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    const auto icon = dock_connected_icon();
    ASSERT_TRUE(icon);
    ASSERT_EQ(::kill(xvfb_->pid(), SIGSTOP), 0);
    host_process_->signal(SIGKILL);
    const auto ended = tray_->wait_for_exit(30s);
    ::kill(xvfb_->pid(), SIGCONT);
    EXPECT_TRUE(ended) << "the tray still runs 30 s after its host ended";
}

// An icon taken out of the area that still runs (its window destroyed) is docked again: the
// tray does not go on changing an icon that is no longer there.
TEST_F(TrayE2e, AnIconTakenOutOfTheAreaIsDockedAgain) {
    start_tray_manager();
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    const auto first = dock_connected_icon();
    ASSERT_TRUE(first);
    manager_->destroy(*first);
    std::optional<unsigned long> again;
    ASSERT_TRUE(testing::eventually([&] { return (again = manager_->wait_for_icon(100ms)) && *again != *first; }, 30s));
    expect_icon(*again, TrayIconKind::Idle, "Corvane Host: connected to the service");
}

TEST_F(TrayE2e, TheIconTakesTheTaskbarsColourWhenTheThemeChanges) {
    const auto gtk = folder_.path() / "home" / ".config" / "gtk-3.0";
    fs::create_directories(gtk);
    start_tray_manager();
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    const auto icon = dock_connected_icon();
    ASSERT_TRUE(icon);

    // A dark theme: the icon turns white, as on a dark taskbar; and back to dark grey with a light one.
    std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    const auto white = expected_icon(TrayIconKind::Idle, 0xFFFFFF);
    EXPECT_TRUE(testing::eventually([&] { return manager_->pixels(*icon) == white; }));
    std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=0\n";
    const auto grey = expected_icon(TrayIconKind::Idle, 0x202020);
    EXPECT_TRUE(testing::eventually([&] { return manager_->pixels(*icon) == grey; }));
}

TEST_F(TrayE2e, ABadPipeNameIsRefusedAndShownQuoted) {
    const auto result = test::run_child(test::corvane_program(), {"tray", "--pipe", "CorvaneHost x"}, tray_environment());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: --pipe takes the name a host gave its tray, not \"CorvaneHost x\"\n");
}

TEST_F(TrayE2e, ATrayNeverMakesAHostsIdentity) {
    const auto state = folder_.path() / "state";
    fs::create_directories(state);
    const auto result = test::run_child(test::corvane_program(), {"tray", "--state", state.string()}, tray_environment());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Error: the Corvane host is not running"), std::string::npos) << result.output();
    EXPECT_NE(result.err.find("holds no host's identity"), std::string::npos) << result.output();
    EXPECT_FALSE(fs::exists(state / "identity.bin"));
}

TEST_F(TrayE2e, TheOneShotTraysCarryOutTheirCommandAndEnd) {
    testing::ScriptedTrayHost host(kTrayPipe, reply_with(true));
    const auto privacy = test::run_child(test::corvane_program(), {"tray", "--pipe", kTrayPipe, "--idle-minutes", "30"},
                                         tray_environment());
    EXPECT_EQ(privacy.exit_code, 0) << privacy.output();
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"state", "settings"}));

    // Without a desktop to show a message box on, the refusal goes where a person who started
    // the tray by hand reads it (a desktop's box: TrayDesktopE2e).
    auto refusal = reply_with(true);
    refusal.error = "no such device";
    host.set_reply(refusal);
    auto no_desktop = tray_environment();
    no_desktop.erase("DISPLAY");
    const auto forget = test::run_child(test::corvane_program(), {"tray", "--pipe", kTrayPipe, "--forget", "abc"}, no_desktop);
    EXPECT_EQ(forget.exit_code, 0) << forget.output();
    EXPECT_EQ(host.commands().back(), "forget");
    EXPECT_EQ(forget.err, "Corvane Host: The device was not removed: no such device.\n");
}

}  // namespace
}  // namespace corvane::tray

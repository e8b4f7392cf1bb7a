/*
 * Checks when a request to show pairing starts a tray process, with what command and for which
 * user, and when it is refused. The tray reaches the system through ports, which the fixture
 * answers from plain fields that a test changes between calls. Each start is recorded and backed
 * by a real sleeping process, so the check for a tray that is still running works on a true
 * process id.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "control/pairing_tray.hpp"
#include "support/eventually.hpp"

namespace corvane::host {
namespace {

// The system as show_pairing sees it: who is at the screen, and the trays it starts, each a
// real process that runs until the test ends it.
class PairingTrayTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no sleeping process outlives its test.
    ~PairingTrayTest() override {
        for (const auto& started : starts) {
            ::kill(static_cast<pid_t>(started.id()), SIGKILL);
            (void)started.has_ended();
        }
    }

    std::optional<platform::ConsoleSession> console =
        platform::ConsoleSession{.id = "3", .user = 1000, .display = ":0"};
    // Left unset, it does not stop the tray from starting. Once set, it has to equal the console
    // session's id.
    std::optional<std::string> own_session;
    bool administrator = true;
    std::vector<platform::ProcessCommand> commands;
    std::vector<platform::UserDesktop> desktops;
    std::vector<platform::StartedProcess> starts;

    // The ports capture `this` and read the fields at each call, so changing a field takes effect
    // on the next show().
    PairingTray tray{PairingTrayPorts{
        .console_session = [this] { return console; },
        .own_session = [this] { return own_session; },
        .user_is_administrator = [this](std::uint32_t) { return administrator; },
        .program_path = [] { return Result<std::filesystem::path>("/opt/corvane/corvane"); },
        .start_as_user =
            [this](const platform::ProcessCommand& command, const platform::UserDesktop& desktop) {
                commands.push_back(command);
                desktops.push_back(desktop);
                // The requested command is recorded but not run; a sleep stands in for it. The
                // copy kept in `starts` and the one returned name the same process, so a test can
                // end the tray that the code under test is watching.
                auto started = platform::start_process({.program = "/bin/sleep", .args = {"60"}});
                starts.emplace_back(started.value());
                return Result<platform::StartedProcess>(starts.back());
            },
    }};

    static HostInfo service() { return HostInfo{.as_service = true}; }

    // An empty string means that the tray was shown, so a refusal that fails to come shows up as a
    // mismatch.
    std::string refusal(const HostInfo& info) {
        auto shown = tray.show(info);
        return shown ? std::string() : shown.error().chain_text();
    }
};

TEST_F(PairingTrayTest, StartsTheTrayAsTheAdministratorAtTheScreen) {
    ASSERT_TRUE(tray.show(service()));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].program, "/opt/corvane/corvane");
    EXPECT_EQ(commands[0].args, (std::vector<std::string>{"tray", "--pairing", "--pipe", "CorvaneHost"}));
    EXPECT_TRUE(commands[0].no_window);
    EXPECT_EQ(desktops[0].user, 1000u);
    EXPECT_EQ(desktops[0].display, ":0");
}

// The window's request names the window to the tray, which says so when it opens pairing.
TEST_F(PairingTrayTest, ATrayStartedForTheWindowSaysSo) {
    ASSERT_TRUE(tray.show(service(), Asker::Window));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].args,
              (std::vector<std::string>{"tray", "--pairing", "--pipe", "CorvaneHost", "--from", "window"}));
}

TEST_F(PairingTrayTest, ASecondRequestWhileTheTrayRunsStartsNoOther) {
    ASSERT_TRUE(tray.show(service()));
    ASSERT_TRUE(tray.show(service()));
    EXPECT_EQ(commands.size(), 1u);

    ::kill(static_cast<pid_t>(starts[0].id()), SIGKILL);
    // kill() returns before the process is gone. Asking again too early could still find the old
    // tray running and start nothing.
    ASSERT_TRUE(test::eventually([&] { return starts[0].has_ended(); }));
    // The next request sees it ended and starts a new one.
    ASSERT_TRUE(tray.show(service()));
    EXPECT_EQ(commands.size(), 2u);
}

// Each step repairs just the cause of the refusal before it, so the next message shows which check
// follows.
TEST_F(PairingTrayTest, RefusalsInTheOrderTheyAreChecked) {
    EXPECT_EQ(refusal(HostInfo{.as_service = false}), "this host is not the service's");

    console.reset();
    EXPECT_EQ(refusal(service()), "this host is not at the PC's screen");

    // Two things are wrong here: session "7" is not the console's "3", and no user is set. The
    // session is reported, so it is checked first.
    console = platform::ConsoleSession{.id = "3"};
    own_session = "7";
    EXPECT_EQ(refusal(service()), "this host is not at the PC's screen");

    own_session = "3";
    EXPECT_EQ(refusal(service()), "nobody is signed in");

    console->user = 1000;
    administrator = false;
    EXPECT_EQ(refusal(service()), "whoever is signed in has no administrator's rights to put in force");

    EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace corvane::host

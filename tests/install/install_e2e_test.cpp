// `corvane install` and `corvane uninstall` as their own processes in a scratch system root: the
// service under the simulated service manager starts a real host (meeting a real corvane-signal)
// in the console's session; the per-user host starts at once and from its autostart entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/command_line.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/program_copies.hpp"
#include "corvane/platform/services.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/signal_service.hpp"
#include "support/eventually.hpp"
#include "support/install_summary.hpp"
#include "support/read_only_mount.hpp"
#include "support/text_files.hpp"
#include "support/windows_words.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 bytes of 0x01 in base64.
constexpr const char* kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// The text as a JSON string, as the service manager's record keeps it.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

using test::eventually;

class InstallE2eTest : public ::testing::Test {
protected:
    InstallE2eTest() {
        fs::permissions(temp_.path(), fs::perms(0755));
        // What a machine has before anything is installed.
        for (const char* folder : {"root/opt", "root/usr/share/applications", "root/usr/share/polkit-1/actions",
                                   "root/etc/systemd/system", "root/var/lib", "home/.config", "home/.local/share"}) {
            fs::create_directories(temp_.path() / folder);
        }
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms(0700));
        // logind's state: a user signed in at the PC's screen, on a session without a display.
        fs::create_directories(root() / "run/systemd/seats");
        fs::create_directories(root() / "run/systemd/sessions");
        std::ofstream(root() / "run/systemd/seats/seat0") << "ACTIVE=c7\n";
        std::ofstream(root() / "run/systemd/sessions/c7") << "CLASS=user\nUID=65534\n";
        // This process asks the same service manager as the program.
        environment_.set("CORVANE_SYSTEM_ROOT", root().string());
        environment_.set("CORVANE_SERVICE_MANAGER", "simulated");
    }

    ~InstallE2eTest() override {
        if (platform::service_installed()) (void)platform::uninstall_service();
        // Whatever a failed test left running for this root, and nothing else.
        const std::vector<std::string> names{"corvane"};
        platform::end_program_copies(names, std::nullopt);
    }

    fs::path root() const { return temp_.path() / "root"; }
    // The user's runtime folder, where the sound library looks for its server.
    fs::path runtime() const { return temp_.path() / "runtime"; }
    fs::path home() const { return temp_.path() / "home"; }
    fs::path service_program() const { return root() / "opt/Corvane/corvane"; }
    fs::path user_program() const { return home() / ".local/share/Corvane/corvane"; }

    std::map<std::string, std::string> environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home().string()},
            {"CORVANE_SYSTEM_ROOT", root().string()},
            {"CORVANE_SERVICE_MANAGER", "simulated"},
            {"NO_COLOR", "1"},
            {"XDG_RUNTIME_DIR", runtime().string()},
        };
    }

    ChildResult corvane(const std::vector<std::string>& words) const {
        return run_child(corvane_program(), words, environment());
    }

    // The program as the unprivileged user whose home is the scratch tree's, from a copy that
    // user can reach (the build folder may sit in a private one).
    ChildResult as_user(const std::vector<std::string>& words) const { return as_user(words, environment()); }
    ChildResult as_user(const std::vector<std::string>& words, const std::map<std::string, std::string>& variables) const {
        const auto program = temp_.path() / "corvane";
        if (!fs::exists(program)) {
            std::error_code linked;
            fs::create_hard_link(corvane_program(), program, linked);
            if (linked) fs::copy_file(corvane_program(), program);
        }
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
        all.insert(all.end(), words.begin(), words.end());
        return run_child("/usr/bin/setpriv", all, variables);
    }

    // The scratch home and runtime folders as the unprivileged user's own.
    void give_home_to_user() const {
        for (const auto& folder : {home(), runtime()}) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (::lchown(entry.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << entry.path();
            }
            if (::chown(folder.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << folder;
        }
    }

    // The service's host, over its control pipe: "reply ..." or "error ...".
    std::string ask_service_host() const {
        return run_child(fs::path(CORVANE_BINARY_DIR) / "tests/pipe_peer/pipe_peer",
                         {"send", "CorvaneHost", R"({"t":"state"})"}, {{"CORVANE_SYSTEM_ROOT", root().string()}})
            .out;
    }

    // The service's record as the simulated manager keeps it.
    std::string service_record() const { return read_text(root() / "var/lib/corvane-services/CorvaneHost.json"); }

    // Every file and folder under the scratch tree with each file's bytes, but what the system
    // keeps, not the program: the service manager's own folder and lock (its record of the
    // service, and what the service wrote, are the service's), the user's runtime folder, and the
    // key that data protection holds for the machine (Windows keeps its own for good).
    std::map<std::string, std::string> tree() const {
        return files_under(temp_.path(), [](const std::string& name) {
            return name == "root/var/lib/corvane-services" || name == "root/var/lib/corvane-services/manager.lock" ||
                   name.starts_with("runtime") || name.starts_with("root/var/lib/Corvane");
        });
    }

    TempFolder temp_;
    ScopedEnvironment environment_;
    SignalService signal_;
};

std::string service_summary(const fs::path& program, const std::string& updates) {
    const auto folder = program.parent_path();
    const auto root = folder.parent_path().parent_path();
    return fmt::format(
        "Every running Corvane is ended first, its windows too: they hold the program's file.\n"
        "Corvane Host is running as the system service CorvaneHost of the simulated service manager, which starts it "
        "only when this program asks: nothing starts it with the system.\n"
        "  program: {0}\n"
        "  menu:    Corvane ({1}/usr/share/applications/corvane.desktop)\n"
        "  state:   {2}/state/host (identity IDENTITY)\n"
        "  paired devices: 0\n"
        "{3}"
        "The service has an identity of its own. Devices paired with a host you ran yourself are NOT\n"
        "carried over: pair each one again, and remove the old entry for this PC in its app.\n"
        "To pair a device: Show Pairing Code, in the menu of its icon by the clock (polkit asks for an\n"
        "administrator first). Or as root (a root console, or sudo):\n"
        "  \"{0}\" run --pair\n"
        "  (the service stops while that runs; answer y, then Ctrl+C, and the service starts again)\n"
        "If a firewall guards this PC, let this program through: it has to reach the service and the paired devices.\n"
        "To stop it for good, and remove its program and state: corvane uninstall\n"
        "For a phone's microphone, this PC needs a virtual audio cable: `corvane mic-setup` says how to make one.\n",
        program.string(), root.string(), folder.string(), updates);
}

// The identity in a summary, replaced by the word IDENTITY so that the rest compares whole.
std::pair<std::string, std::string> identity_out(const std::string& summary) {
    static const std::regex identity(R"(\(identity ([0-9a-f]{8})\))");
    std::smatch found;
    if (!std::regex_search(summary, found, identity)) return {summary, ""};
    return {std::regex_replace(summary, identity, "(identity IDENTITY)"), found[1]};
}

TEST_F(InstallE2eTest, TheServiceInstalledTwiceAndRemovedLeavesTheTreeAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto before = tree();

    const auto first = corvane({"install", "--service", signal_.url(), "--name", "Install E2E", "--background"});
    ASSERT_EQ(first.exit_code, 0) << first.output();
    const auto [first_text, identity] = identity_out(first.out);
    EXPECT_EQ(first_text,
              service_summary(service_program(),
                              "  updates: by an administrator, with `corvane install` again (no update key: see --update-key)\n"));
    EXPECT_EQ(first.err, "");
    const auto first_line = platform::command_line(service_program(), std::vector<std::string>{"service", "--service", signal_.url(), "--name", "Install E2E"});
    EXPECT_NE(service_record().find(json_text(first_line)), std::string::npos) << service_record();
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("host_name":"Install E2E")") != std::string::npos; }))
        << ask_service_host();

    // Again, with other words and an update key: the same service, program and identity, changed.
    const auto second = corvane({"install", "--service", signal_.url(), "--name", "Second", "--update-key", kKey});
    ASSERT_EQ(second.exit_code, 0) << second.output();
    const auto [second_text, second_identity] = identity_out(second.out);
    EXPECT_EQ(second_text,
              service_summary(service_program(),
                              "  updates: a later build signed with this PC's update key is installed without an "
                              "administrator:\n"
                              "           corvane update PROGRAM   (whoever has that key's private half can run "
                              "programs as root here)\n"));
    EXPECT_EQ(second_identity, identity);
    const auto second_line = platform::command_line(service_program(), std::vector<std::string>{"service", "--service", signal_.url(), "--name", "Second"});
    EXPECT_NE(service_record().find(json_text(second_line)), std::string::npos) << service_record();
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "usr/share/applications"), fs::directory_iterator()), 1);
    // The administrator's windows of the installed program keep their desktop through pkexec.
    const auto action = read_text(root() / "usr/share/polkit-1/actions/org.corvane.pkexec.run-corvane.policy");
    EXPECT_NE(action.find(fmt::format("<annotate key=\"org.freedesktop.policykit.exec.path\">{}</annotate>",
                                      service_program().string())),
              std::string::npos)
        << action;
    EXPECT_EQ(read_text(root() / "opt/Corvane/state/host/update-key.json"), std::string("\"") + kKey + "\"");
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("host_name":"Second")") != std::string::npos; }))
        << ask_service_host();

    // Removed by the installed program itself, as from its menu entry: Linux lets it delete its
    // own file while it runs, so nothing is left behind.
    const auto removed = run_child(service_program(), {"uninstall"}, environment());
    ASSERT_EQ(removed.exit_code, 0) << removed.output();
    EXPECT_EQ(removed.out, fmt::format("Corvane Host is stopped and its system service is removed.\n"
                                       "Removed its identity, paired devices and logs: {0}/state\n"
                                       "Removed its program: {0}/corvane\n"
                                       "Devices paired with the service can no longer connect: remove this PC in their apps.\n"
                                       "A host you start yourself from now on uses your own state (~/.config/Corvane/host).\n",
                                       service_program().parent_path().string()));
    EXPECT_FALSE(platform::service_installed());
    EXPECT_TRUE(ask_service_host().starts_with("error the Corvane host is not running")) << ask_service_host();
    EXPECT_TRUE(processes_running(service_program()).empty());
    EXPECT_EQ(tree(), before);
}

// The way to pair that the summary prints, taken word for word as an administrator takes it
// (sudo, whose clean environment names the user and no display): the service stops while that
// host runs, on the service's own options (its signalling service, name and loopback, which the
// route does not repeat), the console pairs a device by the printed link, and Ctrl+C ends the
// host and starts the service again, whose host then knows the device and takes its session.
TEST_F(InstallE2eTest, ThePrintedPairingRouteWorksForAnAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto installed = corvane({"install", "--service", signal_.url(), "--name", "Route", "--allow-loopback"});
    ASSERT_EQ(installed.exit_code, 0) << installed.output();
    const auto route = printed_pairing_route(installed.out);
    ASSERT_EQ(route, (std::vector<std::string>{service_program().string(), "run", "--pair"})) << installed.out;
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("host_name":"Route")") != std::string::npos; }));

    auto variables = environment();
    variables.merge(std::map<std::string, std::string>{
        {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_COMMAND", "/bin/sh"}});
    BackgroundChild host(route.front(), std::vector<std::string>(route.begin() + 1, route.end()), variables);
    EXPECT_EQ(host.read_line(), "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).");
    EXPECT_EQ(host.read_line(),
              fmt::format("The service's own options apply too: --service {} --name Route --allow-loopback", signal_.url()));
    EXPECT_EQ(line_starting(host, "service: "), "service: " + signal_.url());
    const auto link = line_starting(host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(link.empty());
    EXPECT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":false)") != std::string::npos; }))
        << "the pipe is the administrator's host's now: " << ask_service_host();

    BackgroundChild client(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                           {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name",
                            "Route client", "--loopback", "--send", R"({"t":"ping","b":{"id":1,"clientTime":5}})"},
                           {{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "client").string()}});
    ASSERT_FALSE(line_starting(host, "Route client wants to pair.").empty());
    EXPECT_EQ(host.read_line(), "Allow it to control this PC? [y/N] ");
    ASSERT_TRUE(host.write_line("y"));
    EXPECT_EQ(line_starting(host, "Paired with "), "Paired with Route client.");
    EXPECT_EQ(client.wait_for_exit(), 0);

    host.signal(SIGINT);
    EXPECT_EQ(line_starting(host, "The Corvane service "), "The Corvane service is running again.");
    EXPECT_EQ(host.wait_for_exit(), 0);
    EXPECT_TRUE(eventually([&] {
        const auto reply = ask_service_host();
        return reply.find(R"("as_service":true)") != std::string::npos &&
               reply.find(R"("name":"Route client")") != std::string::npos;
    })) << ask_service_host();

    // The paired device finds the service's host again, by what it kept of the pairing.
    BackgroundChild again(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                          {"client", "--state", (temp_.path() / "client").string(), "--name", "Route client",
                           "--loopback", "--send", R"({"t":"ping","b":{"id":2,"clientTime":6}})"},
                          {{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "client").string()}});
    EXPECT_FALSE(line_starting(again, "connected to ").empty());
    EXPECT_EQ(again.wait_for_exit(), 0);
}

// A host run from a console stops the service; should the service not start again when it ends
// (its program gone meanwhile), the console is told what starts it under the simulated manager,
// which has no command of its own for it, and that, done, starts it.
TEST_F(InstallE2eTest, AServiceThatDoesNotStartAgainAfterAConsolesHostIsToldWhatStartsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto installed = corvane({"install", "--service", signal_.url()});
    ASSERT_EQ(installed.exit_code, 0) << installed.output();
    ASSERT_TRUE(eventually([] { return platform::service_running(); })) << service_record();

    // Its errors are what the console shows too.
    BackgroundChild host("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", service_program().string(), "run"}, environment());
    EXPECT_EQ(line_starting(host, "The Corvane service "),
              "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).");
    // Answering on the pipe, its loop runs: Ctrl+C is its to take.
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":false)") != std::string::npos; }))
        << ask_service_host();
    fs::rename(service_program(), temp_.path() / "corvane moved away");

    host.signal(SIGINT);
    EXPECT_EQ(line_starting(host, "the Corvane service "),
              "the Corvane service did not start again (`corvane install` as root, with the options it was installed "
              "with, tries once more): No such file or directory (os error 2)");
    EXPECT_EQ(host.wait_for_exit(), 0);
    EXPECT_FALSE(platform::service_running());

    const auto again = corvane({"install", "--service", signal_.url()});
    ASSERT_EQ(again.exit_code, 0) << again.output();
    EXPECT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":true)") != std::string::npos; }))
        << ask_service_host();
}

// A console's host that ends before it could start the service again, killed or ended by a
// Ctrl+C before its run loop listens for one, leaves the service to its guard: it runs again.
TEST_F(InstallE2eTest, AConsolesHostEndedEarlyLeavesTheServiceRunningAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto installed = corvane({"install", "--service", signal_.url()});
    ASSERT_EQ(installed.exit_code, 0) << installed.output();
    ASSERT_TRUE(eventually([] { return platform::service_running(); })) << service_record();
    struct Case {
        const char* shows;
        int signal;
        bool after_the_loop_is_up;
    };
    const Case cases[] = {
        {"a Ctrl+C as soon as the service is stopped", SIGINT, false},
        {"a kill as soon as the service is stopped", SIGKILL, false},
        {"a kill while the host runs", SIGKILL, true},
    };
    for (const auto& c : cases) {
        BackgroundChild host("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", service_program().string(), "run"}, environment());
        EXPECT_EQ(line_starting(host, "The Corvane service "),
                  "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).")
            << c.shows;
        if (c.after_the_loop_is_up) {
            ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":false)") != std::string::npos; }))
                << c.shows << ": " << ask_service_host();
        }
        host.signal(c.signal);
        (void)host.wait_for_exit();
        EXPECT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":true)") != std::string::npos; }))
            << c.shows << ": " << ask_service_host() << "\n" << service_record();
    }
}

// A service whose host ends at its start (here another process holds what keeps a second host off
// the service's identity): the summary does not say that its host runs, it says why it does not,
// and so does the service's log; the install fails. Once that process lets go, the host runs, and
// an install again says so.
TEST_F(InstallE2eTest, TheSummarySaysWhyTheServicesHostEndsAtItsStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto guard = root() / "run/corvane/CorvaneHost-identity.mutex";
    fs::create_directories(guard.parent_path());
    auto held = platform::FileLock::try_lock(guard);
    ASSERT_TRUE(held && *held);
    const std::string why = fmt::format(
        "another Corvane host is running on this PC's identity already (the service's, or one an administrator "
        "started): {} is held by another process: Resource temporarily unavailable (os error 11) (exit code 1)",
        guard.string());

    const auto failing = corvane({"install", "--service", signal_.url()});
    EXPECT_EQ(failing.exit_code, 1) << failing.output();
    EXPECT_NE(failing.out.find(fmt::format(
                  "\nCorvane Host is installed as the system service CorvaneHost, but its host ends at its start: {}\n"
                  "  The service starts it again, less often each time; its log: {}/opt/Corvane/state/host/host.log\n",
                  why, root().string())),
              std::string::npos)
        << failing.out;
    EXPECT_EQ(failing.out.find("Corvane Host is running"), std::string::npos) << failing.out;
    EXPECT_NE(failing.out.find("  \"" + service_program().string() + "\" run --pair\n"), std::string::npos) << failing.out;
    EXPECT_EQ(failing.err, fmt::format("Error: the service is installed, but its host does not start: {}\n", why));
    EXPECT_NE(read_text(root() / "opt/Corvane/state/host/host.log")
                  .find("WARN corvane::service: service: the host in session c7 ended with exit code 1: " +
                        why.substr(0, why.size() - std::string_view(" (exit code 1)").size()) + "\n"),
              std::string::npos);

    held->reset();
    const auto again = corvane({"install", "--service", signal_.url()});
    EXPECT_EQ(again.exit_code, 0) << again.output();
    EXPECT_NE(again.out.find("\nCorvane Host is running as the system service CorvaneHost"), std::string::npos) << again.out;
}

// The service's host state folder read-only, as after a restart whose disk came back read-only:
// the host runs without saving, an install says it runs, and the pairing route it prints pairs
// from a root console; nothing says that another host runs.
TEST_F(InstallE2eTest, OnAReadOnlyStateFolderTheServicesHostRunsAndThePrintedRoutePairs) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto installed = corvane({"install", "--service", signal_.url(), "--name", "Read-only", "--allow-loopback"});
    ASSERT_EQ(installed.exit_code, 0) << installed.output();
    ASSERT_TRUE(platform::stop_service());
    const ReadOnlyMount read_only(root() / "opt/Corvane/state/host");
    if (!read_only.ok()) GTEST_SKIP() << read_only.why();
    ASSERT_TRUE(platform::start_service_again());
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":true)") != std::string::npos; }))
        << ask_service_host() << read_text(root() / "var/lib/corvane-services/CorvaneHost.output");

    const auto again = corvane({"install", "--service", signal_.url(), "--name", "Read-only", "--allow-loopback"});
    EXPECT_EQ(again.exit_code, 0) << again.output();
    EXPECT_NE(again.out.find("\nCorvane Host is running as the system service CorvaneHost"), std::string::npos) << again.out;
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":true)") != std::string::npos; }));

    const auto route = printed_pairing_route(again.out);
    ASSERT_EQ(route, (std::vector<std::string>{service_program().string(), "run", "--pair"})) << again.out;
    BackgroundChild host("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", route[0], route[1], route[2]}, environment());
    EXPECT_EQ(line_starting(host, "The Corvane service "),
              "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).");
    const auto link = line_starting(host, "corvane://pair?v=1&host=");
    EXPECT_FALSE(link.empty()) << "the route prints its pairing link";
    // Answering on the pipe, its loop runs: Ctrl+C is its to take.
    ASSERT_TRUE(eventually([&] { return ask_service_host().find(R"("as_service":false)") != std::string::npos; }))
        << ask_service_host();
    host.signal(SIGINT);
    EXPECT_EQ(line_starting(host, "The Corvane service "), "The Corvane service is running again.");
    EXPECT_EQ(host.wait_for_exit(), 0);
    const auto said = read_text(root() / "var/lib/corvane-services/CorvaneHost.output");
    EXPECT_EQ(said.find("another Corvane host"), std::string::npos) << said;
}

TEST_F(InstallE2eTest, APerUserHostRunsAtOnceAndFromItsAutostartEntryUntilUninstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    give_home_to_user();
    const auto state = temp_.path() / "host state";
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    const auto words = [&](const std::string& name) {
        return std::vector<std::string>{"install", "--user", "--service", signal_.url(), "--state", state.string(), "--name", name};
    };
    const auto corvane = [&](const std::vector<std::string>& words) { return as_user(words); };
    const auto first = corvane(words("Den"));
    ASSERT_EQ(first.exit_code, 0) << first.output();
    EXPECT_EQ(first.out, fmt::format("Every running Corvane is ended first, its windows too: they hold the program's file.\n"
                                     "  menu:    Corvane ({0}/.local/share/applications/corvane.desktop)\n"
                                     "Corvane Host is running, and starts whenever you sign in to your desktop.\n"
                                     "  program: {1}\n"
                                     "  log:     {2}/host.log\n"
                                     "  paired devices: 0 (pair one from its icon by the clock: Show Pairing Code)\n"
                                     "If a firewall guards this PC, let this program through: it has to reach the "
                                     "service and the paired devices.\n"
                                     "To stop it for good: corvane uninstall\n",
                                     home().string(), user_program().string(), state.string()));
    const auto entry = home() / ".config/autostart/corvane-host.desktop";
    const auto exec_line = [&](const std::string& name) {
        return fmt::format("Exec=\"{}\" \"run\" \"--background\" \"--service\" \"{}\" \"--state\" \"{}\" \"--name\" \"{}\"\n",
                           user_program().string(), signal_.url(), state.string(), name);
    };
    EXPECT_NE(read_text(entry).find(exec_line("Den")), std::string::npos) << read_text(entry);
    ASSERT_TRUE(eventually([&] { return processes_running(user_program()).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return fs::exists(state / "identity.bin"); })) << "the host has started";
    const auto first_host = processes_running(user_program()).front();

    // Again with another name: the entry changes, the first host ends and one new host runs. A
    // microphone cable is not set up for one user, and the summary says where to look instead.
    auto second_words = words("Study");
    second_words.push_back("--with-mic");
    const auto second = corvane(second_words);
    ASSERT_EQ(second.exit_code, 0) << second.output();
    EXPECT_TRUE(second.out.starts_with("--with-mic is left out: a host installed with --user sets up no microphone "
                                       "cable.\n`corvane mic-setup` says how to make one.\n"))
        << second.out;
    EXPECT_NE(read_text(entry).find(exec_line("Study")), std::string::npos) << read_text(entry);
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    ASSERT_TRUE(eventually([&] {
        const auto running = processes_running(user_program());
        return running.size() == 1 && running.front() != first_host;
    }));

    const auto removed = corvane({"uninstall"});
    ASSERT_EQ(removed.exit_code, 0) << removed.output();
    EXPECT_EQ(removed.out, "Corvane Host is stopped and no longer starts at sign-in. Paired devices are kept.\n");
    EXPECT_TRUE(eventually([&] { return processes_running(user_program()).empty(); }));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(home() / ".local/share/applications/corvane.desktop"));
    EXPECT_TRUE(fs::exists(user_program())) << "a per-user installation keeps its program";
    EXPECT_TRUE(fs::exists(state / "identity.bin")) << "and its state";
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code code;
    for (fs::directory_iterator entries(folder, code), end; !code && entries != end; entries.increment(code)) {
        names.push_back(entries->path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// A per-user host killed, as a crash or the uninstall's own end of every copy kills it, leaves
// its pipe's socket and lock and its tray's lock in the user's pipe folder (a root console has
// no XDG_RUNTIME_DIR, so the folder is in the home folder); uninstall removes them, and nothing
// of a host or tray that still runs.
TEST_F(InstallE2eTest, APerUserUninstallRemovesWhatItsKilledHostLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    give_home_to_user();
    auto variables = environment();
    variables.erase("XDG_RUNTIME_DIR");
    const auto run_folder = home() / ".local/share/Corvane/run";
    const auto installed = as_user({"install", "--user", "--service", signal_.url()}, variables);
    ASSERT_EQ(installed.exit_code, 0) << installed.output();
    // The host's socket and lock, and the lock of the tray it started.
    ASSERT_TRUE(eventually([&] { return names_in(run_folder).size() == 3; })) << fmt::format("{}", names_in(run_folder));
    const auto killed_hosts = names_in(run_folder);

    // A host of the same user that runs on (of another system root, whose copies uninstall
    // leaves alone), and a tray's name another process holds.
    const auto other_root = temp_.path() / "other-root";
    fs::create_directories(other_root);
    const auto other_state = temp_.path() / "other-state";
    fs::create_directories(other_state);
    ASSERT_EQ(::chown(other_state.c_str(), 65534, 65534), 0);
    auto other_variables = variables;
    other_variables["CORVANE_SYSTEM_ROOT"] = other_root.string();
    BackgroundChild running_host("/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", (temp_.path() / "corvane").string(),
                                  "run", "--state", other_state.string(), "--service", signal_.url(), "--name", "Other",
                                  "--log-file", (other_state / "host.log").string()},
                                 other_variables);
    ASSERT_TRUE(eventually([&] { return names_in(run_folder).size() == 5; })) << fmt::format("{}", names_in(run_folder));
    const auto held_tray = run_folder / "CorvaneTray-Held.mutex";
    const auto held = platform::FileLock::try_lock(held_tray);
    ASSERT_TRUE(held && *held);
    ASSERT_EQ(::chown(held_tray.c_str(), 65534, 65534), 0);
    std::vector<std::string> left_running;
    std::ranges::set_difference(names_in(run_folder), killed_hosts, std::back_inserter(left_running));

    for (const int pid : processes_running(user_program())) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return processes_running(user_program()).empty(); }));
    const auto removed = as_user({"uninstall"}, variables);
    ASSERT_EQ(removed.exit_code, 0) << removed.output();
    EXPECT_EQ(removed.out, "Corvane Host is stopped and no longer starts at sign-in. Paired devices are kept.\n");
    EXPECT_EQ(names_in(run_folder), left_running);
    EXPECT_FALSE(running_host.wait_for_exit(0ms)) << "the other host runs on";
}

// The window's set-up: `install` with no words, everything it prints in "setup.log" beside the
// program, a failure as the log's last line.
TEST_F(InstallE2eTest, TheSetUpWritesItsLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    const auto log = root() / "opt/Corvane/setup.log";
    const auto refused = corvane({"setup", "12x"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: setup takes the process id of the window that asked")) << refused.err;
    EXPECT_FALSE(fs::exists(log));

    // A folder where the program goes: the install fails after the log is fresh.
    fs::create_directories(service_program() / "in-the-way");
    const auto failed = corvane({"setup", std::to_string(::getpid())});
    EXPECT_EQ(failed.exit_code, 1) << failed.output();
    EXPECT_EQ(failed.out + failed.err, "");
    const auto failed_log = read_text(log);
    EXPECT_NE(failed_log.find("Every running Corvane is ended first"), std::string::npos) << failed_log;
    const auto last_line = failed_log.substr(failed_log.rfind('\n', failed_log.size() - 2) + 1);
    EXPECT_TRUE(last_line.starts_with("Error: ")) << failed_log;
    fs::remove_all(service_program());

    const auto ran = corvane({"setup", std::to_string(::getpid())});
    EXPECT_EQ(ran.exit_code, 0) << ran.output() << read_text(log);
    EXPECT_EQ(ran.out + ran.err, "");
    const auto ran_log = read_text(log);
    EXPECT_TRUE(ran_log.starts_with("Every running Corvane is ended first, its windows too: they hold the program's file.\n"))
        << ran_log;
    EXPECT_EQ(ran_log.find("Error: "), std::string::npos) << ran_log;
    EXPECT_TRUE(platform::service_installed());
    EXPECT_TRUE(fs::is_regular_file(service_program()));
}

TEST_F(InstallE2eTest, RefusalsChangeNothing) {
    const auto before = tree();
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    const Case cases[] = {
        {{"install", "--update-key"}, "--update-key takes a key: what `corvane-sign keygen` prints"},
        {{"install", "--user", "--update-key", kKey},
         "--update-key is for the service: a host installed with --user is yours to replace, with `corvane install "
         "--user` again"},
        {{"install", "--user", "--auto-approve-pairing"},
         "an installed host does not take --auto-approve-pairing: a pairing is approved at the host, in the icon's "
         "pairing window"},
        {{"install", "--name", "X", "--state", "D"},
         "a host installed as a service does not take --state: its state is kept in /opt/Corvane/state, which "
         "only root can change"},
        // Every start of such a host would fail.
        {{"install", "--fps", "abc"},
         "the installed host would not start with these options\n\nCaused by:\n    0: --fps takes a number\n    1: `abc` "
         "is not a decimal number"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Root (`sudo corvane install --user`) would install a second host on the service's identity.
    if (::geteuid() == 0) {
        all.push_back({{"install", "--user", "--name", "Den"},
                       "--user installs a host that runs as you, and root is the service's account here: run `corvane "
                       "install --user` as yourself, without sudo (or `corvane install` for the service)"});
    }
    for (const auto& c : all) {
        const auto ran = corvane(c.words);
        EXPECT_EQ(ran.exit_code, 1) << c.error;
        EXPECT_EQ(ran.out, "") << c.error;
        EXPECT_EQ(ran.err, fmt::format("Error: {}\n", c.error));
    }
    EXPECT_EQ(tree(), before);

    const auto nothing = corvane({"uninstall", "ignored"});
    EXPECT_EQ(nothing.exit_code, 0) << nothing.output();
    EXPECT_EQ(nothing.out,
              "Corvane Host was not installed here: there was no system service and no sign-in entry to remove.\n");
    EXPECT_EQ(tree(), before);
}

// What the program tells a person on this build names no Windows place or facility: its help, the
// summaries of installing and removing each kind of host and of removing nothing, its list of
// displays and a refused switch of HDR. Nor does it promise what the service manager here does
// not do: the simulated one starts nothing with the system, and systemctl does not drive it.
TEST_F(InstallE2eTest, WhatItSaysNamesNoWindowsPlaceOrFacility) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service and a user's host needs root";
    std::string why;
    const auto x = Xvfb::start({.width = 1280, .height = 720}, why);
    if (!x) GTEST_SKIP() << why;
    ASSERT_TRUE(x->set_monitor("MAIN", "1280/340x720/190+0+0", why)) << why;
    auto with_display = environment();
    with_display["DISPLAY"] = x->display();
    give_home_to_user();

    struct Output {
        const char* what;
        std::function<ChildResult()> run;
        int exit_code = 0;
    };
    const Output outputs[] = {
        {"help", [&] { return corvane({"help"}); }},
        {"run's help", [&] { return corvane({"run", "--help"}); }},
        {"removing nothing", [&] { return corvane({"uninstall"}); }},
        {"installing the service", [&] { return corvane({"install", "--service", signal_.url()}); }},
        {"removing the service", [&] { return corvane({"uninstall"}); }},
        {"installing a user's host", [&] { return as_user({"install", "--user", "--service", signal_.url()}); }},
        {"removing a user's host", [&] { return as_user({"uninstall"}); }},
        {"displays", [&] { return run_child(corvane_program(), {"displays"}, with_display); }},
        {"HDR on a display without it", [&] { return run_child(corvane_program(), {"hdr-display", "1", "on"}, with_display); },
         1},
    };
    for (const auto& output : outputs) {
        const auto ran = output.run();
        const auto said = ran.out + ran.err;
        EXPECT_EQ(ran.exit_code, output.exit_code) << output.what << "\n" << ran.output();
        EXPECT_NE(said, "") << output.what;
        EXPECT_EQ(windows_words_in(said), std::vector<std::string>{}) << output.what << "\n" << ran.output();
        EXPECT_EQ(systemd_words_in(said), std::vector<std::string>{}) << output.what << "\n" << ran.output();
    }
}

TEST_F(InstallE2eTest, APerUserInstallationIsRefusedBesideTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    give_home_to_user();
    ASSERT_TRUE(platform::install_service(platform::command_line(corvane_program(), std::vector<std::string>{"service", "--service", signal_.url()})));
    const auto ran = as_user({"install", "--user"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.err,
              "Error: the host is installed as a system service on this PC already; `corvane uninstall` (as "
              "root) removes that first\n");
    EXPECT_FALSE(fs::exists(user_program()));
    // A service that runs takes its stop at once when the test removes it.
    EXPECT_TRUE(eventually([&] {
        auto opened = platform::system_service_manager().open_service(platform::kServiceName, platform::service_access::kQueryStatus);
        if (!opened) return false;
        auto status = (*opened)->query_status();
        return status && status->state == platform::ServiceState::Running;
    }));
}

// Programs that an update moved aside beside a program elsewhere go at its next start, before
// the command runs; the version and help words answer before that.
TEST_F(InstallE2eTest, LeftoversOfAnUpdateGoAtTheNextStart) {
    const auto folder = temp_.path() / "bin";
    fs::create_directories(folder);
    std::error_code linked;
    fs::create_hard_link(corvane_program(), folder / "corvane", linked);
    if (linked) fs::copy_file(corvane_program(), folder / "corvane");
    for (const char* name : {"corvane.old", "corvane.old.1700000000", "Corvane.old.1"}) std::ofstream(folder / name) << name;

    EXPECT_EQ(run_child(folder / "corvane", {"version"}, environment()).exit_code, 0);
    EXPECT_TRUE(fs::exists(folder / "corvane.old"));
    const auto ran = run_child(folder / "corvane", {"no-such-command"}, environment());
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_FALSE(fs::exists(folder / "corvane.old"));
    EXPECT_FALSE(fs::exists(folder / "corvane.old.1700000000"));
    EXPECT_TRUE(fs::exists(folder / "Corvane.old.1"));
    EXPECT_TRUE(fs::exists(folder / "corvane"));
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// The service installed through systemd's back end, whose systemctl is a stand-in in the system
// root that records what it is asked: the unit runs the installed program from every boot on.
class InstallSystemdTest : public InstallE2eTest {
protected:
    InstallSystemdTest() {
        environment_.set("CORVANE_SERVICE_MANAGER", "systemd");
        fs::create_directories(root() / "usr/bin");
        std::ofstream(root() / "usr/bin/systemctl") << "#!/bin/sh\n"
                                                    << "echo \"$*\" >> " << calls_path().string() << "\n"
                                                    << "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\n"
                                                    << "exit 0\n";
        fs::permissions(root() / "usr/bin/systemctl", fs::perms(0755));
        // A machine that systemd booted.
        fs::create_directories(root() / "run/systemd/system");
    }

    std::map<std::string, std::string> systemd_environment() const {
        auto variables = environment();
        variables["CORVANE_SERVICE_MANAGER"] = "systemd";
        return variables;
    }

    fs::path calls_path() const { return temp_.path() / "systemctl-calls"; }
    fs::path unit_path() const { return root() / "etc/systemd/system/CorvaneHost.service"; }
};

TEST_F(InstallSystemdTest, TheUnitRunsTheInstalledProgramAtBootUntilUninstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    // A host this person ran themselves: the installation says it stays, and uninstall keeps it.
    const auto own_host = home() / ".config/Corvane/host";
    fs::create_directories(own_host);
    std::ofstream(own_host / "identity.bin") << "sealed";
    const auto before = tree();
    const auto installed = run_child(corvane_program(), {"install", "--name", "Office 50%"}, systemd_environment());
    ASSERT_EQ(installed.exit_code, 0) << installed.output();
    EXPECT_NE(installed.out.find("Corvane Host is running as the system service CorvaneHost, and starts with the "
                                 "system.\n"),
              std::string::npos)
        << installed.out;
    EXPECT_NE(installed.out.find(fmt::format("Your earlier identity and paired devices are still in {}; the service does "
                                             "not use them.\nDelete that folder if you no longer run a host yourself.\n",
                                             own_host.string())),
              std::string::npos)
        << installed.out;
    const auto unit = read_text(unit_path());
    EXPECT_NE(unit.find(fmt::format("\nExecStart=\"{}\" \"service\" \"--name\" \"Office 50%%\"\n", service_program().string())),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
    const auto calls = read_text(calls_path());
    EXPECT_NE(calls.find("enable CorvaneHost.service\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("start --no-block CorvaneHost.service\n"), std::string::npos) << calls;

    const auto removed = run_child(corvane_program(), {"uninstall"}, systemd_environment());
    ASSERT_EQ(removed.exit_code, 0) << removed.output();
    EXPECT_TRUE(removed.out.starts_with("Corvane Host is stopped and its system service is removed.\n")) << removed.out;
    EXPECT_NE(read_text(calls_path()).find("disable CorvaneHost.service\n"), std::string::npos);
    fs::remove(calls_path());
    EXPECT_EQ(tree(), before);
}

// On a machine that systemd did not boot the install says so, and names the way out: root has the
// rights, so it is told of a host of its own, installed as itself.
TEST_F(InstallSystemdTest, WithoutSystemdTheInstallSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
    fs::remove(root() / "run/systemd/system");
    fs::remove_all(root() / "etc/systemd");
    const auto before = tree();
    const auto refused = run_child(corvane_program(), {"install"}, systemd_environment());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              fmt::format("Error: the host is installed as a system service, so that it also runs on the lock and "
                          "sign-in screens.\nWithout the service, `corvane install --user`, run as yourself rather than "
                          "as root, keeps it running while you are signed in\n\nCaused by:\n    0: systemd is not "
                          "running here\n    1: there is no {}/run/systemd/system; on a machine without it, "
                          "CORVANE_SERVICE_MANAGER=simulated keeps the service in files instead (see the README)\n",
                          root().string()));
    EXPECT_EQ(tree(), before);
}

// Without root's rights nothing is installed or removed, and one message says what to do.
TEST_F(InstallSystemdTest, WithoutAdministratorRightsNothingChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    // A copy the other user can reach: the build folder may sit in a private one.
    const auto program = temp_.path() / "corvane";
    std::error_code linked;
    fs::create_hard_link(corvane_program(), program, linked);
    if (linked) fs::copy_file(corvane_program(), program);
    const auto as_nobody = [&](const std::vector<std::string>& words) {
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
        all.insert(all.end(), words.begin(), words.end());
        auto variables = systemd_environment();
        variables["HOME"] = (temp_.path() / "nobody").string();
        return run_child("/usr/bin/setpriv", all, variables);
    };
    const auto before = tree();
    const auto refused = as_nobody({"install"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Error: the host is installed as a system service, so that it also runs on the lock and sign-in screens.\n"
              "Without root's rights, `corvane install --user` keeps it running while you are signed in\n\n"
              "Caused by:\n"
              "    this needs root's rights: run it as root and try again\n");
    EXPECT_EQ(tree(), before);

    ASSERT_TRUE(platform::install_service(platform::command_line(service_program(), std::vector<std::string>{"service"})));
    const auto kept = as_nobody({"uninstall"});
    EXPECT_EQ(kept.exit_code, 1);
    EXPECT_EQ(kept.err,
              "Error: this needs root's rights: run it as root and try again\n");
    EXPECT_TRUE(fs::exists(unit_path()));
}

}  // namespace
}  // namespace corvane::test

// `corvane service` as its own process under the simulated service manager: installed and
// started by the service operations, it starts a real host (`corvane run`, meeting a real
// corvane-signal) in the console's session and a tray for the user signed in there, and ends
// the host when it is stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/platform/command_line.hpp"
#include "corvane/platform/service_manager.hpp"
#include "corvane/platform/services.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/signal_service.hpp"
#include "support/eventually.hpp"
#include "support/read_only_mount.hpp"
#include "support/sanitized.hpp"
#include "support/text_files.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using platform::ServiceState;

using test::eventually;

class ServiceE2eTest : public ::testing::Test {
protected:
    ServiceE2eTest() {
        fs::permissions(temp_.path(), fs::perms(0755));
        // The tray starts as the signed-in user, who must reach the program.
        std::error_code linked;
        fs::create_hard_link(corvane_program(), program(), linked);
        if (linked) fs::copy_file(corvane_program(), program());
        // The simulated manager starts the service with this process's environment.
        environment_.set("CORVANE_SYSTEM_ROOT", root().string());
        environment_.set("CORVANE_SERVICE_MANAGER", "simulated");
        environment_.set("NO_COLOR", "1");
        for (const auto* name : {"ProgramFiles", "ProgramData", "DISPLAY", "NOTIFY_SOCKET", "CORVANE_LOG"}) {
            environment_.unset(name);
        }
        // logind's state: a user signed in at the PC's screen, on a session without a display.
        fs::create_directories(root() / "run/systemd/seats");
        fs::create_directories(root() / "run/systemd/sessions");
        std::ofstream(root() / "run/systemd/seats/seat0") << "ACTIVE=c7\n";
        std::ofstream(root() / "run/systemd/sessions/c7") << "CLASS=user\nUID=65534\n";
    }

    ~ServiceE2eTest() override {
        if (platform::service_installed()) (void)platform::uninstall_service();
    }

    fs::path root() const { return temp_.path() / "root"; }
    fs::path program() const { return temp_.path() / "corvane"; }
    std::string log() const { return read_text(root() / "opt/Corvane/state/host/host.log"); }
    bool logged(std::string_view line) const { return log().find(line) != std::string::npos; }

    std::optional<platform::ServiceStatusReport> status() const {
        auto opened = platform::system_service_manager().open_service(platform::kServiceName,
                                                                       platform::service_access::kQueryStatus);
        if (!opened) return std::nullopt;
        auto status = (*opened)->query_status();
        if (!status) return std::nullopt;
        return *status;
    }

    // The service's host, over its control pipe: "reply ..." or "error ...".
    std::string ask_host() const {
        const auto ran = run_child(fs::path(CORVANE_BINARY_DIR) / "tests/pipe_peer/pipe_peer",
                                   {"send", "CorvaneHost", R"({"t":"state"})"}, {{"CORVANE_SYSTEM_ROOT", root().string()}});
        return ran.out;
    }

    // The window's controller (hosting_peer) as the user signed in at the screen, from a copy that
    // user can reach, with the environment given: its state once `wanted` holds for it, or null.
    nlohmann::json window_state_where(std::map<std::string, std::string> environment,
                                      const std::function<bool(const nlohmann::json&)>& wanted) const {
        const auto peer_program = temp_.path() / "hosting_peer";
        if (!fs::exists(peer_program)) fs::copy_file(fs::path(CORVANE_BINARY_DIR) / "tests/hosting_run/hosting_peer", peer_program);
        environment.emplace("PATH", "/usr/bin:/bin");
        environment.emplace("HOME", temp_.path().string());
        environment.emplace("CORVANE_SYSTEM_ROOT", root().string());
        BackgroundChild peer("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", peer_program.string()},
                             environment);
        if (peer.read_line() != "ready" || !peer.write_line("watch")) return nullptr;
        nlohmann::json seen;
        const auto found = eventually([&] {
            if (!peer.write_line("state")) return false;
            const auto line = line_starting(peer, "state ", 30s);
            if (line.empty()) return false;
            seen = nlohmann::json::parse(line.substr(6), nullptr, false);
            return wanted(seen);
        });
        return found ? seen : nlohmann::json(nullptr);
    }

    std::string output() const { return read_text(root() / "var/lib/corvane-services/CorvaneHost.output"); }

    TempFolder temp_;
    ScopedEnvironment environment_;
    SignalService signal_;
};

TEST_F(ServiceE2eTest, TheServiceKeepsARealHostInTheConsolesSessionUntilItStops) {
    const std::vector<std::string> words{"service", "--service", signal_.url(), "--name", "Service E2E"};
    ASSERT_TRUE(platform::install_service(platform::command_line(program(), words)));
    ASSERT_TRUE(eventually([&] { return status() && status()->state == ServiceState::Running; })) << log();
    EXPECT_EQ(status()->controls_accepted, 0x85u);

    ASSERT_TRUE(eventually([&] { return ask_host().starts_with("reply "); })) << log();
    const auto reply = ask_host();
    EXPECT_NE(reply.find(R"("as_service":true)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("host_name":"Service E2E")"), std::string::npos) << reply;
    EXPECT_TRUE(logged(" run --background --service-pid ")) << log();
    EXPECT_TRUE(logged(fmt::format(" --service {} --name \"Service E2E\"\n", signal_.url()))) << log();
    EXPECT_TRUE(logged("service: started the host in session c7\n")) << log();
    // The service starts a tray for whoever is signed in at the console; on a session without a
    // display it cannot show its icon, ends at once, and that is no tray started.
    EXPECT_TRUE(eventually([&] {
        return logged("service: could not start the tray icon in session c7: it ended at its start with exit code 1; "
                      "trying again\n");
    })) << log();
    EXPECT_FALSE(logged("service: started the tray icon")) << log();
    EXPECT_TRUE(logged("service: the desktop of session c7: no X cookie")) << log();

    ASSERT_TRUE(platform::stop_service());
    EXPECT_EQ(status(), (platform::ServiceStatusReport{.state = ServiceState::Stopped, .wait_hint_ms = 10000}));
    EXPECT_TRUE(logged("service: ending the host in session c7: the service is stopping\n")) << log();
    EXPECT_TRUE(logged("service: stopped\n")) << log();
    EXPECT_TRUE(eventually([&] { return ask_host().starts_with("error the Corvane host is not running"); })) << ask_host();

    ASSERT_TRUE(platform::start_service_again());
    ASSERT_TRUE(eventually([&] { return ask_host().starts_with("reply "); })) << log();
    EXPECT_EQ(platform::uninstall_service(), true);
    EXPECT_FALSE(platform::service_installed());
    EXPECT_TRUE(eventually([&] { return ask_host().starts_with("error the Corvane host is not running"); })) << ask_host();
}

// The window of the user at the screen, whose environment names no service manager (systemd's view,
// which knows no service here): the host answering on the machine's pipe is the host on this PC,
// not a PC that is not set up to host.
TEST_F(ServiceE2eTest, TheWindowFindsTheServicesHostByItsPipeWhateverManagerItAsks) {
    const std::vector<std::string> words{"service", "--service", signal_.url(), "--name", "Found"};
    ASSERT_TRUE(platform::install_service(platform::command_line(program(), words)));
    ASSERT_TRUE(eventually([&] { return ask_host().starts_with("reply "); })) << log();
    const auto seen = window_state_where({}, [](const nlohmann::json& state) { return state["status"].is_object(); });
    ASSERT_TRUE(seen.is_object()) << "never found";
    EXPECT_EQ(seen["status"].value("host_name", ""), "Found");
    EXPECT_TRUE(seen["status"].value("as_service", false));
}

// A service whose host ends at its start, while the service's state folder is read-only (so
// neither can open host.log): the service's output has what the host said and why it ended, and
// the window of the user at the screen says why.
TEST_F(ServiceE2eTest, WhyTheServicesHostEndsReachesTheServicesOutputAndTheWindow) {
    const auto state = root() / "opt/Corvane/state/host";
    fs::create_directories(state);
    const ReadOnlyMount read_only(state);
    if (!read_only.ok()) GTEST_SKIP() << read_only.why();
    const std::vector<std::string> words{"service", "--service", signal_.url(), "--fps", "abc"};
    ASSERT_TRUE(platform::install_service(platform::command_line(program(), words)));
    ASSERT_TRUE(eventually([&] {
        return output().find("service: the host in session c7 ended with exit code 1: --fps takes a number: `abc` is "
                             "not a decimal number\n") != std::string::npos;
    })) << output();
    EXPECT_NE(output().find("service: the host in session c7 says: Error: --fps takes a number\n"), std::string::npos)
        << output();

    const auto seen = window_state_where({{"CORVANE_SERVICE_MANAGER", "simulated"}}, [](const nlohmann::json& state) {
        return state["status"] == "ServiceUnreachable" && !state.value("why", "").empty();
    });
    ASSERT_TRUE(seen.is_object()) << "never told";
    EXPECT_EQ(seen.value("why", ""), "--fps takes a number: `abc` is not a decimal number (exit code 1)");
}

// The resident memory of a process, in bytes; none once it is gone.
std::optional<std::uint64_t> resident_memory(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

bool process_runs(int pid) {
    const auto stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whatever of a service that did not stop is left when the test ends: killed by its number, so
// that a service flooded by its host goes with the test that showed it.
class KillAtEnd {
public:
    ~KillAtEnd() {
        for (const int pid : pids) {
            if (pid > 0 && process_runs(pid)) ::kill(pid, SIGKILL);
        }
    }
    std::vector<int> pids{};
};

// A host that writes to its standard error without end (a stand-in that takes the program's name
// once the service has started from the real one, as an update's program does): the service reads
// a bounded amount a turn, so its memory stays small, its log grows by a bounded amount and says
// how many lines it left out, and it stops when it is uninstalled in the middle of the flood.
TEST_F(ServiceE2eTest, AHostThatWritesWithoutEndLeavesTheServiceSmallItsLogShortAndItStops) {
    // Nobody at the screen yet: the service starts and waits for a session.
    std::ofstream(root() / "run/systemd/seats/seat0") << "\n";
    const std::vector<std::string> words{"service", "--no-tray"};
    ASSERT_TRUE(platform::install_service(platform::command_line(program(), words)));
    ASSERT_TRUE(eventually([&] { return logged("service: waiting for a session at the PC's screen"); })) << log();
    const auto record = nlohmann::json::parse(read_text(root() / "var/lib/corvane-services/CorvaneHost.json"));
    const int service = record.at("process").at("pid").get<int>();
    KillAtEnd leftovers;
    leftovers.pids.push_back(service);
    const auto memory_before = resident_memory(service);
    ASSERT_TRUE(memory_before);

    // A line far longer than a line may be, then the same line again and again from five writers
    // at once (more than a reader that reads until the pipe is empty keeps up with), for a
    // minute at most, so that nothing of it outlives a test that fails.
    const auto host_pid_file = temp_.path() / "host.pid";
    const auto stand_in = temp_.path() / "flooding-host";
    std::ofstream(stand_in) << "#!/bin/sh\n"
                            << "echo $$ > " << host_pid_file.string() << "\n"
                            << "head -c 100000 /dev/zero | tr '\\0' x >&2\n"
                            << "echo >&2\n"
                            << "said='the host says this again and again'\n"
                            << "for writer in 1 2 3 4; do timeout 60 yes \"$said\" >&2 & done\n"
                            << "exec timeout 60 yes \"$said\" >&2\n";
    fs::permissions(stand_in, fs::perms(0755));
    fs::rename(stand_in, program());
    const auto log_before = fs::file_size(root() / "opt/Corvane/state/host/host.log");
    std::ofstream(root() / "run/systemd/seats/seat0") << "ACTIVE=c7\n";
    ASSERT_TRUE(eventually([&] { return fs::exists(host_pid_file) && !read_text(host_pid_file).empty(); }, 30s))
        << log();
    const int host = std::stoi(read_text(host_pid_file));
    leftovers.pids.push_back(host);

    // Five seconds of flood: the service's memory stays within a few megabytes of what it was.
    // AddressSanitizer keeps what is freed in its quarantine, so there only a reader that keeps
    // everything still shows.
    constexpr std::uint64_t kMemoryGrowth = (16u << 20) + kSanitizerQuarantineBytes;
    std::uint64_t most = *memory_before;
    const auto flood_end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < flood_end && most - *memory_before <= kMemoryGrowth) {
        most = std::max(most, resident_memory(service).value_or(0));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_LE(most - *memory_before, kMemoryGrowth) << "the service held what its host wrote: " << most << " bytes";
    ASSERT_TRUE(process_runs(host)) << "the flood ended before the stop";

    // Uninstalled in the middle of the flood: it stops first.
    const auto uninstalled = platform::uninstall_service();
    ASSERT_TRUE(uninstalled) << uninstalled.error().chain_text();
    EXPECT_TRUE(*uninstalled);
    EXPECT_FALSE(platform::service_installed());
    EXPECT_TRUE(eventually([&] { return !process_runs(service); }, 30s)) << "the service runs on";
    EXPECT_TRUE(eventually([&] { return !process_runs(host); }, 30s)) << "the flooding host outlived the stop";
    EXPECT_TRUE(logged("service: ending the host in session c7: the service is stopping\n")) << log();
    EXPECT_TRUE(logged("service: stopped\n"));

    const auto text = log();
    EXPECT_NE(text.find("service: the host in session c7 says: " + std::string(4096, 'x') + "\u2026 (cut)\n"),
              std::string::npos)
        << "the long line, cut and marked";
    EXPECT_NE(text.find("service: the host in session c7 says: the host says this again and again\n"),
              std::string::npos);
    EXPECT_NE(text.find("service: the host in session c7 says more than the log takes: \u2026 "), std::string::npos)
        << "no count of the lines left out";
    // About forty kilobytes a second pass.
    const auto grown = fs::file_size(root() / "opt/Corvane/state/host/host.log") - log_before;
    EXPECT_LE(grown, 2u << 20) << "the log took what the host wrote";
}

TEST(ServiceCommand, RunFromAConsoleItSaysWhoStartsIt) {
    TempFolder root;
    for (const auto* manager : {"systemd", "simulated"}) {
        const auto ran = run_child(corvane_program(), {"service"},
                                   {{"CORVANE_SYSTEM_ROOT", root.path().string()}, {"CORVANE_SERVICE_MANAGER", manager}});
        EXPECT_EQ(ran.exit_code, 1) << manager;
        EXPECT_EQ(ran.err,
                  "Error: `service` is for the service manager to start (see `corvane install`)\n\nCaused by:\n"
                  "    no service manager started this process as the service CorvaneHost\n")
            << manager;
    }
}

}  // namespace
}  // namespace corvane::test

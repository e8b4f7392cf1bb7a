// The operations on the host's service against both service managers: the simulated one, with a
// real process as the service, and systemd's back end, whose systemctl is a stand-in in the
// test's system root that writes down every call and keeps the service's state in a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/command_line.hpp"
#include "corvane/platform/services.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/eventually.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"

namespace corvane::platform {
namespace {

using test::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines read_lines(const fs::path& path) {
    std::ifstream in(path);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether the process has ended (a zombie has) within a while of real time.
bool ends_soon(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
        const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Waits that pass at once: the operations' time limits are reached in no time.
struct VirtualWaits {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds slept{};

    ServiceWaits waits() {
        return ServiceWaits{
            .now = [this] { return now; },
            .sleep =
                [this](std::chrono::milliseconds time) {
                    now += time;
                    slept += time;
                },
        };
    }
};

class ServiceOperationsTest : public ::testing::Test {
protected:
    ServiceOperationsTest() {
        fs::permissions(root_.path(), fs::perms(0755));
        environment_.set("CORVANE_SYSTEM_ROOT", (root_.path() / "root").string());
        fs::create_directories(root_.path() / "root/etc/systemd/system");
    }

    ServiceOperations operations(ServiceManager& manager) { return ServiceOperations(manager, waits_.waits(), out_); }

    std::string printed() {
        std::fflush(out_);
        return read_text(out_path_);
    }

    test::TempFolder root_;
    test::ScopedEnvironment environment_;
    VirtualWaits waits_;
    fs::path out_path_ = root_.path() / "out.txt";
    std::FILE* out_ = std::fopen(out_path_.c_str(), "w");

public:
    ~ServiceOperationsTest() override { std::fclose(out_); }
};

// --- The simulated manager ---

class SimulatedServiceTest : public ServiceOperationsTest {
protected:
    fs::path record_path() const { return root_.path() / "root/var/lib/corvane-services/CorvaneHost.json"; }
    nlohmann::json record() const { return nlohmann::json::parse(read_text(record_path())); }

    ~SimulatedServiceTest() override {
        // A service process this test started and left: a sleep of ours, not a later process
        // that got its number.
        if (!fs::exists(record_path())) return;
        const auto process = record()["process"];
        if (process.is_null()) return;
        const int pid = process["pid"].get<int>();
        if (read_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with(test::find_program("sleep"))) {
            ::kill(pid, SIGKILL);
        }
    }

    std::unique_ptr<ServiceManager> manager_ = make_simulated_service_manager();
};

TEST_F(SimulatedServiceTest, WithoutTheServiceEachOperationSaysSoOrDoesNothing) {
    auto ops = operations(*manager_);
    EXPECT_FALSE(ops.service_installed());
    EXPECT_FALSE(ops.service_running());
    EXPECT_TRUE(ops.stop_service());
    EXPECT_TRUE(ops.start_service_again());
    EXPECT_EQ(ops.uninstall_service(), false);
    EXPECT_EQ(ops.wait_for_service_stop(1s).error().chain_text(), "the Corvane service is not installed");
    EXPECT_EQ(ops.start_service_for_update(1s, "/opt/Corvane/corvane").error().chain_text(), "the Corvane service is not installed");
}

// A service whose process never reports: it stays "start pending", takes no stop, and is gone
// only when its process is.
TEST_F(SimulatedServiceTest, InstallKeepsTheServiceAndItsFailureActionsAndStartsIt) {
    auto ops = operations(*manager_);
    const auto sleeper = command_line(test::find_program("sleep"), Lines{"600"});
    ASSERT_TRUE(ops.install_service(sleeper));
    EXPECT_TRUE(ops.service_installed());
    EXPECT_FALSE(ops.service_running()) << "it has not said that it runs";
    EXPECT_EQ(printed(), "");
    auto kept = record();
    EXPECT_EQ(kept["display_name"], "Corvane Host");
    EXPECT_EQ(kept["command_line"], sleeper);
    EXPECT_EQ(kept["automatic_start"], true);
    EXPECT_EQ(kept["account"], "") << "no account: LocalSystem";
    EXPECT_EQ(kept["failure_actions"], nlohmann::json::parse(R"({"reset_period_s":86400,"restart_delays_ms":[5000,5000,60000]})"));
    EXPECT_EQ(kept["status"]["state"], "start-pending");
    const int pid = kept["process"]["pid"].get<int>();
    EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cmdline"), test::find_program("sleep") + std::string("\0" "600" "\0", 5));

    // A stop it cannot take: the stop is waited for 15 s, and what stops it under this manager is
    // the end of the process its record names.
    const auto did_not_stop = fmt::format(
        "the Corvane service did not stop; try again, or end its process (the \"pid\" in {})", record_path().string());
    EXPECT_EQ(ops.stop_service().error().chain_text(), did_not_stop);
    EXPECT_EQ(waits_.slept, 15000ms);
    EXPECT_EQ(ops.uninstall_service().error().chain_text(), did_not_stop);
    EXPECT_EQ(ops.start_service_for_update(10s, test::find_program("sleep")), false) << "it never runs";

    // Its process ends without a word: stopped, as a process that failed.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(ends_soon(pid));
    EXPECT_TRUE(ops.wait_for_service_stop(60s).value());
    auto opened = manager_->open_service(kServiceName, service_access::kQueryStatus);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->query_status().value(),
              (ServiceStatusReport{.state = ServiceState::Stopped, .exit_code = service_exit_codes::kProcessAborted}));

    // Installed again: pointed at the new command line and the LocalSystem account, its name kept.
    const auto longer = command_line(test::find_program("sleep"), Lines{"601"});
    ASSERT_TRUE(ops.install_service(longer));
    kept = record();
    EXPECT_EQ(kept["command_line"], longer);
    EXPECT_EQ(kept["account"], "LocalSystem");
    EXPECT_EQ(kept["display_name"], "Corvane Host");
    EXPECT_EQ(kept["status"]["state"], "start-pending");
    EXPECT_NE(kept["process"]["pid"].get<int>(), pid);
}

// Whoever starts the service may be killed at any step of it: the process it started runs the
// service only once the record names it, so no process runs the service unrecorded beside the
// one the next start makes.
TEST_F(SimulatedServiceTest, AStarterKilledAtAnyStepLeavesNoProcessTheRecordDoesNotName) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    // A program of this test's own, so that its processes are this test's.
    const auto sleeper = root_.path() / "sleeper";
    fs::copy_file(test::find_program("sleep"), sleeper);
    ASSERT_TRUE(manager_->create_service(
        kServiceName, ServiceConfig{.display_name = "Corvane Host", .command_line = command_line(sleeper, Lines{"600"})},
        service_access::kStart));
    auto temporary = record_path();
    temporary += ".tmp";
    const test::KillPoint points[] = {
        {"writing the record", {"write"}, temporary},
        {"flushing the record", {"fsync"}, temporary},
        {"renaming the record", {"rename", "renameat", "renameat2"}, temporary},
    };
    for (const auto& point : points) {
        auto words = test::strace_words(point);
        words.insert(words.end(), {(fs::path(CORVANE_BINARY_DIR) / "tests/service/service_ops").string(), "start"});
        const auto killed = test::run_child(test::strace_program(), words,
                                            {{"CORVANE_SYSTEM_ROOT", (root_.path() / "root").string()},
                                             {"CORVANE_SERVICE_MANAGER", "simulated"}});
        EXPECT_EQ(killed.out, "") << point.shows;
        EXPECT_TRUE(test::eventually([&] { return test::processes_running(sleeper).empty(); }, 10s)) << point.shows;
        auto opened = manager_->open_service(kServiceName, service_access::kQueryStatus);
        ASSERT_TRUE(opened) << point.shows;
        EXPECT_EQ((*opened)->query_status().value().state, ServiceState::Stopped) << point.shows;
    }

    auto ops = operations(*manager_);
    ASSERT_TRUE(ops.start_service_again());
    const auto pid = record()["process"]["pid"].get<int>();
    EXPECT_TRUE(test::eventually([&] { return test::processes_running(sleeper) == std::vector<int>{pid}; }));
    ::kill(pid, SIGKILL);
}

// The service starts as systemd starts one: with its standard streams (nothing in, its output
// file out) and nothing else of the starter's, not even what the starter leaves open to its own
// children (a library's descriptor, or one its own starter passed on).
TEST_F(SimulatedServiceTest, TheServiceStartsWithOnlyItsStandardStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto ops = operations(*manager_);
    // The shell lists its own descriptors through ls, a process of its own, straight into its
    // output; the `true` after it keeps the shell from becoming ls.
    ASSERT_TRUE(ops.install_service(command_line("/bin/sh", Lines{"-c", "ls /proc/$$/fd; true"})));
    ASSERT_TRUE(ends_soon(record()["process"]["pid"].get<int>()));
    EXPECT_EQ(read_text(root_.path() / "root/var/lib/corvane-services/CorvaneHost.output"), "0\n1\n2\n");
    ::close(leaked);
}

// What runs first runs to its end before the service's program, at each start, as systemd's
// "ExecStartPre=-" does; neither its failure nor its program's absence keeps the service from
// starting.
TEST_F(SimulatedServiceTest, WhatRunsFirstRunsToItsEndBeforeEachStart) {
    const auto first = root_.path() / "first";
    const auto service = command_line("/bin/sh", Lines{"-c", fmt::format("cat '{}'; true", first.string())});
    struct Case {
        const char* shows;
        std::string start_first;
        std::string output;
    };
    const Case cases[] = {
        {"a program that writes a file, slowly",
         command_line("/bin/sh", Lines{"-c", fmt::format("sleep 0.3; echo written > '{}'", first.string())}), "written\n"},
        {"a program that fails", command_line("/bin/sh", Lines{"-c", fmt::format("echo failed > '{}'; exit 3", first.string())}),
         "failed\n"},
        {"a program that is not there", "/nonexistent/corvane.old settle-update", ""},
    };
    auto ops = operations(*manager_);
    const auto output = root_.path() / "root/var/lib/corvane-services/CorvaneHost.output";
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(first, ignored);
        fs::remove(output, ignored);
        ASSERT_TRUE(ops.install_service(service, c.start_first)) << c.shows;
        EXPECT_EQ(record()["start_first"], c.start_first) << c.shows;
        ASSERT_TRUE(ends_soon(record()["process"]["pid"].get<int>())) << c.shows;
        // The service's own words: what the first program left, or that it left nothing.
        const auto shown = read_text(output);
        if (c.output.empty()) {
            EXPECT_NE(shown.find("No such file or directory"), std::string::npos) << c.shows << ": " << shown;
        } else {
            EXPECT_EQ(shown, c.output) << c.shows;
        }
    }
}

// What runs first and does not end in the time a start has is ended, and the start fails: the
// service's program does not run, as systemd's time-out of a start fails it whatever "-" says.
TEST_F(SimulatedServiceTest, WhatRunsFirstAndDoesNotEndFailsTheStart) {
    environment_.set("CORVANE_TEST_START_LIMIT_MS", "300");
    const auto ran = root_.path() / "the service ran";
    const auto service = command_line("/bin/sh", Lines{"-c", fmt::format("echo ran > '{}'; sleep 5", ran.string())});
    const auto first = command_line("/bin/sh", Lines{"-c", "sleep 30"});
    auto ops = operations(*manager_);
    const auto installed = ops.install_service(service, first);
    ASSERT_FALSE(installed) << "the service started";
    EXPECT_EQ(installed.error().chain_text(),
              "the Corvane service is installed but did not start: what runs before the service did not end in the time "
              "a start has");
    EXPECT_FALSE(ops.service_running());
    EXPECT_TRUE(record()["process"].is_null());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(SimulatedServiceTest, AProgramThatCannotRunIsInstalledButDoesNotStart) {
    auto ops = operations(*manager_);
    EXPECT_EQ(ops.install_service("/nonexistent/corvane service").error().chain_text(),
              "the Corvane service is installed but did not start: No such file or directory (os error 2)");
    EXPECT_TRUE(ops.service_installed());
    // Nothing but this program's install starts a service of this manager's.
    EXPECT_EQ(ops.start_service_again().error().chain_text(),
              "the Corvane service did not start again (`corvane install` as root, with the options it was installed "
              "with, tries once more): No such file or directory (os error 2)");
    EXPECT_EQ(ops.uninstall_service(), true);
    EXPECT_FALSE(fs::exists(record_path()));
}

// A manager that refuses what a test says, around the simulated one.
class RefusingManager final : public ServiceManager {
public:
    explicit RefusingManager(ServiceManager& real) : real_(real) {}
    bool refuse_failure_actions = false;

    ServiceStarting starting(std::string_view name) const override { return real_.starting(name); }
    ServiceResult<void> connect(std::uint32_t rights) override { return real_.connect(rights); }
    ServiceResult<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t rights) override {
        return wrap(real_.open_service(name, rights));
    }
    ServiceResult<std::unique_ptr<OpenedService>> create_service(std::string_view name, const ServiceConfig& config,
                                                                 std::uint32_t rights) override {
        return wrap(real_.create_service(name, config, rights));
    }

private:
    class Service final : public OpenedService {
    public:
        Service(std::unique_ptr<OpenedService> real, RefusingManager& owner) : real_(std::move(real)), owner_(owner) {}
        ServiceResult<ServiceStatusReport> query_status() override { return real_->query_status(); }
        ServiceResult<void> start() override { return real_->start(); }
        ServiceResult<void> stop() override { return real_->stop(); }
        ServiceResult<std::optional<std::uint32_t>> query_process_id() override { return real_->query_process_id(); }
        ServiceResult<std::string> query_command_line() override { return real_->query_command_line(); }
        ServiceResult<void> change_config(const ServiceConfig& config) override { return real_->change_config(config); }
        ServiceResult<void> set_failure_actions(const FailureActions& actions) override {
            if (owner_.refuse_failure_actions) return service_failure(ServiceFault::Other, Error("access is denied"));
            return real_->set_failure_actions(actions);
        }
        ServiceResult<void> remove() override { return real_->remove(); }

    private:
        std::unique_ptr<OpenedService> real_;
        RefusingManager& owner_;
    };

    ServiceResult<std::unique_ptr<OpenedService>> wrap(ServiceResult<std::unique_ptr<OpenedService>> opened) {
        if (!opened) return opened;
        return std::make_unique<Service>(std::move(*opened), *this);
    }

    ServiceManager& real_;
};

// A service asked to stop while it is still starting: the manager refuses the stop until the
// service says it takes one, and the stop asked again then ends it (asked once, it was lost).
TEST_F(ServiceOperationsTest, AStopRefusedWhileTheServiceStartsIsAskedAgainUntilItIsTaken) {
    class Starting final : public OpenedService {
    public:
        int polls_left_starting = 3;
        int stops_asked = 0;
        bool stopped = false;

        ServiceResult<ServiceStatusReport> query_status() override {
            if (stopped) return ServiceStatusReport{.state = ServiceState::Stopped};
            if (polls_left_starting > 0) {
                --polls_left_starting;
                return ServiceStatusReport{.state = ServiceState::StartPending};
            }
            return ServiceStatusReport{.state = ServiceState::Running};
        }
        ServiceResult<void> start() override { return {}; }
        ServiceResult<void> stop() override {
            ++stops_asked;
            if (polls_left_starting > 0) {
                return service_failure(ServiceFault::CannotAcceptControl, Error("the service takes no stop now"));
            }
            stopped = true;
            return {};
        }
        ServiceResult<std::optional<std::uint32_t>> query_process_id() override { return std::nullopt; }
        ServiceResult<std::string> query_command_line() override { return std::string(); }
        ServiceResult<void> change_config(const ServiceConfig&) override { return {}; }
        ServiceResult<void> set_failure_actions(const FailureActions&) override { return {}; }
        ServiceResult<void> remove() override { return {}; }
    };
    auto manager = make_simulated_service_manager();
    auto ops = operations(*manager);
    Starting service;
    EXPECT_TRUE(ops.stop_service_and_wait(service));
    EXPECT_EQ(service.stops_asked, 4);
    EXPECT_LT(waits_.slept, 15000ms);
}

// A service to be started for an update that runs already (its manager started it again, say)
// counts only when its process runs the program file itself: one started before the file took
// the program's name runs the file that name had, and is stopped and started again on it.
TEST_F(ServiceOperationsTest, AServiceRunningAnotherFileIsStartedAgainForAnUpdate) {
    // A service whose process is this test's own: what runs it is the test's program file.
    class Running final : public OpenedService {
    public:
        bool running = true;
        std::vector<std::string> calls;

        ServiceResult<ServiceStatusReport> query_status() override {
            return ServiceStatusReport{.state = running ? ServiceState::Running : ServiceState::Stopped};
        }
        ServiceResult<void> start() override {
            calls.emplace_back("start");
            if (running) return service_failure(ServiceFault::AlreadyRunning, Error("the service is running already"));
            running = true;
            return {};
        }
        ServiceResult<void> stop() override {
            calls.emplace_back("stop");
            running = false;
            return {};
        }
        ServiceResult<std::optional<std::uint32_t>> query_process_id() override {
            calls.emplace_back("process");
            if (!running) return std::nullopt;
            return std::optional(static_cast<std::uint32_t>(::getpid()));
        }
        ServiceResult<std::string> query_command_line() override { return std::string(); }
        ServiceResult<void> change_config(const ServiceConfig&) override { return {}; }
        ServiceResult<void> set_failure_actions(const FailureActions&) override { return {}; }
        ServiceResult<void> remove() override { return {}; }
    };
    // The manager of that one service.
    class OneServiceManager final : public ServiceManager {
    public:
        explicit OneServiceManager(Running& service) : service_(service) {}
        ServiceStarting starting(std::string_view) const override { return {}; }
        ServiceResult<void> connect(std::uint32_t) override { return {}; }
        ServiceResult<std::unique_ptr<OpenedService>> open_service(std::string_view, std::uint32_t) override {
            return std::make_unique<Borrowed>(service_);
        }
        ServiceResult<std::unique_ptr<OpenedService>> create_service(std::string_view, const ServiceConfig&,
                                                                     std::uint32_t) override {
            return service_failure(ServiceFault::Exists, Error("it exists"));
        }

    private:
        class Borrowed final : public OpenedService {
        public:
            explicit Borrowed(Running& service) : service_(service) {}
            ServiceResult<ServiceStatusReport> query_status() override { return service_.query_status(); }
            ServiceResult<void> start() override { return service_.start(); }
            ServiceResult<void> stop() override { return service_.stop(); }
            ServiceResult<std::optional<std::uint32_t>> query_process_id() override { return service_.query_process_id(); }
            ServiceResult<std::string> query_command_line() override { return service_.query_command_line(); }
            ServiceResult<void> change_config(const ServiceConfig& config) override { return service_.change_config(config); }
            ServiceResult<void> set_failure_actions(const FailureActions& actions) override {
                return service_.set_failure_actions(actions);
            }
            ServiceResult<void> remove() override { return service_.remove(); }

        private:
            Running& service_;
        };
        Running& service_;
    };

    const auto own_program = fs::read_symlink("/proc/self/exe");
    // The same bytes, another file: what took the program's name after the process started.
    const auto other_file = root_.path() / "corvane";
    fs::copy_file(own_program, other_file);
    struct Case {
        const char* shows;
        bool running;
        fs::path program;
        Lines calls;
    };
    const Case cases[] = {
        {"running the program file", true, own_program, {"process"}},
        {"running another file", true, other_file, {"process", "stop", "start"}},
        {"stopped", false, other_file, {"start"}},
    };
    for (const auto& c : cases) {
        Running service;
        service.running = c.running;
        OneServiceManager manager(service);
        auto ops = operations(manager);
        EXPECT_EQ(ops.start_service_for_update(10s, c.program), true) << c.shows;
        EXPECT_EQ(service.calls, c.calls) << c.shows;
    }
}

TEST_F(SimulatedServiceTest, RefusedFailureActionsAreOnlyPrinted) {
    RefusingManager refusing(*manager_);
    refusing.refuse_failure_actions = true;
    auto ops = operations(refusing);
    EXPECT_EQ(ops.install_service("/nonexistent/corvane service").error().message(),
              "the Corvane service is installed but did not start");
    EXPECT_EQ(printed(),
              "The service manager will not start the service again by itself should it fail: access is denied\n");
    EXPECT_TRUE(record()["failure_actions"].is_null());
}

// --- systemd's back end ---

class SystemdServiceTest : public ServiceOperationsTest {
protected:
    SystemdServiceTest() {
        const auto tools = system() / "usr/bin";
        fs::create_directories(tools);
        std::ofstream(tools / "systemctl") << "#!/bin/sh\n"
                                           << "state=" << (root_.path() / "state").string() << "\n"
                                           << "echo \"$*\" >> " << calls_path().string() << "\n"
                                           << "if [ -f \"$state.refuse-$1\" ]; then cat \"$state.refuse-$1\" >&2; exit 1; fi\n"
                                           << "case \"$1\" in\n"
                                           << "  is-active) cat \"$state\"; [ \"$(cat \"$state\")\" = active ]; exit $? ;;\n"
                                           << "  start) echo active > \"$state\" ;;\n"
                                           << "  stop) [ -f \"$state.stuck\" ] || echo inactive > \"$state\" ;;\n"
                                           << "  show) cat \"$state.pid\" 2>/dev/null || echo 0 ;;\n"
                                           << "esac\n";
        fs::permissions(tools / "systemctl", fs::perms(0755));
        std::ofstream(root_.path() / "state") << "inactive\n";
        // A machine that systemd booted.
        fs::create_directories(system() / "run/systemd/system");
    }

    fs::path system() const { return root_.path() / "root"; }
    fs::path unit_path() const { return system() / "etc/systemd/system/CorvaneHost.service"; }
    fs::path calls_path() const { return root_.path() / "calls"; }
    // The calls to systemctl since the last look.
    Lines calls() {
        auto lines = read_lines(calls_path());
        fs::remove(calls_path());
        return lines;
    }
    void refuse(std::string_view verb, std::string_view saying) {
        std::ofstream(root_.path() / ("state.refuse-" + std::string(verb))) << saying << "\n";
    }

    std::unique_ptr<ServiceManager> manager_ = make_systemd_service_manager();
};

TEST_F(SystemdServiceTest, InstallWritesTheUnitThenReloadsEnablesAndStarts) {
    auto ops = operations(*manager_);
    ASSERT_TRUE(ops.install_service(R"(/opt/Corvane/corvane service --name "Office PC")"));
    EXPECT_EQ(calls(), (Lines{"daemon-reload", "enable CorvaneHost.service", "daemon-reload",
                              "start --no-block CorvaneHost.service"}));
    const auto unit = read_text(unit_path());
    EXPECT_NE(unit.find("\nExecStart=\"/opt/Corvane/corvane\" \"service\" \"--name\" \"Office PC\"\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\nRestartSec=5s\n"), std::string::npos) << unit;
    EXPECT_EQ(fs::status(unit_path()).permissions(), fs::perms(0644));
    EXPECT_TRUE(ops.service_installed());
    EXPECT_TRUE(service_installed()) << "what the host asks sees it too";

    // Again: stopped first, then pointed at the new command line; the description stays.
    std::string edited = unit;
    edited.replace(edited.find("Description=Corvane Host"), 24, "Description=Renamed here");
    std::ofstream(unit_path()) << edited;
    calls();
    ASSERT_TRUE(ops.install_service("/opt/Corvane/corvane service --no-tray"));
    EXPECT_EQ(calls(), (Lines{"stop --no-block CorvaneHost.service", "is-active CorvaneHost.service",
                              "is-active CorvaneHost.service", "daemon-reload", "enable CorvaneHost.service",
                              "daemon-reload", "start --no-block CorvaneHost.service"}));
    const auto changed = read_text(unit_path());
    EXPECT_NE(changed.find("\nExecStart=\"/opt/Corvane/corvane\" \"service\" \"--no-tray\"\n"), std::string::npos) << changed;
    EXPECT_NE(changed.find("Description=Renamed here\n"), std::string::npos) << changed;
    EXPECT_NE(changed.find("\nUser=root\n"), std::string::npos) << changed;
}

TEST_F(SystemdServiceTest, UninstallStopsDisablesAndRemovesTheUnit) {
    auto ops = operations(*manager_);
    ASSERT_TRUE(ops.install_service("/opt/Corvane/corvane service"));
    calls();
    EXPECT_EQ(ops.uninstall_service(), true);
    EXPECT_EQ(calls(), (Lines{"stop --no-block CorvaneHost.service", "is-active CorvaneHost.service",
                              "is-active CorvaneHost.service", "disable CorvaneHost.service", "daemon-reload"}));
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_EQ(ops.uninstall_service(), false);
    EXPECT_FALSE(ops.service_installed());
    EXPECT_TRUE(calls().empty()) << "nothing to ask systemd about a service that is not there";
}

TEST_F(SystemdServiceTest, AServiceThatDoesNotStopIsWaitedForFifteenSeconds) {
    auto ops = operations(*manager_);
    ASSERT_TRUE(ops.install_service("/opt/Corvane/corvane service"));
    std::ofstream(root_.path() / "state.stuck");
    calls();
    EXPECT_EQ(ops.stop_service().error().chain_text(),
              "the Corvane service did not stop; try again, or stop it with `systemctl stop CorvaneHost`");
    EXPECT_EQ(waits_.slept, 15000ms);
    const auto asked = calls();
    EXPECT_EQ(asked.front(), "stop --no-block CorvaneHost.service");
    EXPECT_EQ(asked.size(), 1u + 15000 / 200 + 2) << "a query every 200 ms, and one to end";
    EXPECT_EQ(ops.install_service("/opt/Corvane/corvane service").error().chain_text(),
              "the Corvane service did not stop; try again, or stop it with `systemctl stop CorvaneHost`");
}

// The process that runs the service is the unit's main process, as systemd shows it; 0 is none.
TEST_F(SystemdServiceTest, TheServicesProcessIsTheUnitsMainProcess) {
    ASSERT_TRUE(operations(*manager_).install_service("/opt/Corvane/corvane service"));
    auto service = manager_->open_service(kServiceName, service_access::kQueryStatus);
    ASSERT_TRUE(service && *service);
    calls();
    EXPECT_EQ((*service)->query_process_id().value(), std::nullopt);
    EXPECT_EQ(calls(), Lines{"show --property=MainPID --value CorvaneHost.service"});
    std::ofstream(root_.path() / "state.pid") << "4242\n";
    EXPECT_EQ((*service)->query_process_id().value(), std::optional<std::uint32_t>(4242));
    std::ofstream(root_.path() / "state.pid") << "[not set]\n";
    EXPECT_EQ((*service)->query_process_id().error().error.message(), "systemctl says the service's process is \"[not set]\"");
}

TEST_F(SystemdServiceTest, AUnitSystemdDidNotTakeIsNotLeftInstalled) {
    refuse("daemon-reload", "System has not been booted with systemd as init system (PID 1). Can't operate.");
    auto ops = operations(*manager_);
    EXPECT_EQ(ops.install_service("/opt/Corvane/corvane service").error().chain_text(),
              "could not install the Corvane service: systemctl daemon-reload ended with exit code 1: System has not "
              "been booted with systemd as init system (PID 1). Can't operate.");
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_FALSE(ops.service_installed());
}

// Where systemd is not the machine's init (a container, a chroot), nothing could run the unit.
TEST_F(SystemdServiceTest, WithoutSystemdTheInstallSaysSoAndChangesNothing) {
    fs::remove(system() / "run/systemd/system");
    auto ops = operations(*manager_);
    // With the unit folder there (systemd's package installed, not running), and without it.
    EXPECT_EQ(ops.install_service("/opt/Corvane/corvane service").error().chain_text(),
              fmt::format("systemd is not running here: there is no {}/run/systemd/system; on a machine without it, "
                          "CORVANE_SERVICE_MANAGER=simulated keeps the service in files instead (see the README)",
                          system().string()));
    fs::remove_all(system() / "etc/systemd/system");
    EXPECT_EQ(ops.install_service("/opt/Corvane/corvane service").error().chain_text(),
              fmt::format("systemd is not running here: there is no {}/run/systemd/system; on a machine without it, "
                          "CORVANE_SERVICE_MANAGER=simulated keeps the service in files instead (see the README)",
                          system().string()));
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(ops.service_installed()) << "asking is no error";
    EXPECT_EQ(ops.uninstall_service(), false);
}

TEST_F(SystemdServiceTest, AStartSystemdRefusesIsTheInstallsError) {
    refuse("start", "Failed to start CorvaneHost.service: Unit is masked.");
    auto ops = operations(*manager_);
    EXPECT_EQ(ops.install_service("/opt/Corvane/corvane service").error().chain_text(),
              "the Corvane service is installed but did not start: systemctl start --no-block CorvaneHost.service ended "
              "with exit code 1: Failed to start CorvaneHost.service: Unit is masked.");
    EXPECT_TRUE(ops.service_installed());
}

// The operations as another process of an unprivileged user: refusals for lack of rights are
// one sentence with nothing after it, and asking whether the service is there is for anyone.
TEST_F(SystemdServiceTest, WithoutAdministratorRightsOneSentenceSaysWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    // A copy the other user can reach: the build folder may sit in a private one.
    const auto ops_program = root_.path() / "service_ops";
    fs::copy_file(fs::path(CORVANE_BINARY_DIR) / "tests/service/service_ops", ops_program);
    const auto as_nobody = [&](Lines words) {
        Lines all{"--reuid=65534", "--regid=65534", "--clear-groups", ops_program.string()};
        all.insert(all.end(), words.begin(), words.end());
        const auto ran = test::run_child("/usr/bin/setpriv", all, {{"CORVANE_SYSTEM_ROOT", system().string()}});
        EXPECT_EQ(ran.exit_code, 0) << ran.output();
        return ran.out;
    };
    const std::string refused =
        "error: this needs root's rights: run it as root and try again\n";
    EXPECT_EQ(as_nobody({"install", "/opt/Corvane/corvane service"}), refused);
    EXPECT_EQ(as_nobody({"installed"}), "false\n");
    EXPECT_EQ(as_nobody({"uninstall"}), "false\n");
    EXPECT_EQ(as_nobody({"stop"}), "ok\n") << "nothing to stop";

    ASSERT_TRUE(operations(*manager_).install_service("/opt/Corvane/corvane service"));
    calls();
    EXPECT_EQ(as_nobody({"installed"}), "true\n");
    EXPECT_EQ(as_nobody({"uninstall"}), refused);
    EXPECT_EQ(as_nobody({"stop"}), refused);
    EXPECT_EQ(as_nobody({"start"}), refused);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fs::exists(unit_path()));
}

}  // namespace
}  // namespace corvane::platform

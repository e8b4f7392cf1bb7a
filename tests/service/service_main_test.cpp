// The service's loop on virtual time: scripted console sessions and sign-ins, and real child
// processes (a recording program in place of the host and the tray) that end when the script
// says, so that every back-off is exact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "corvane/platform/child_process.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/service_dispatcher.hpp"
#include "corvane/platform/system_error.hpp"
#include "service_main.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"

namespace corvane::service {
namespace {

using test::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using platform::ServiceStatusReport;
using Words = std::vector<std::string>;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr platform::ProcessId kServicePid = 4242;
constexpr std::uint32_t kNobody = 65534;
// A user no system knows.
constexpr std::uint32_t kUnknownUser = 3999999;

// A program that writes down how it was started (its words, its DISPLAY, its user and its whole
// environment) in files named after its process id, and then waits to be ended; a tray ends at
// once with exit code 1 while the test says trays fail.
class RecordingProgram {
public:
    RecordingProgram() {
        fs::permissions(folder_.path(), fs::perms(0755));
        fs::create_directories(records());
        fs::permissions(records(), fs::perms(0777));
        std::ofstream(path()) << "#!/bin/sh\n"
                              << "record=" << records().string() << "/$$\n"
                              << "printf '%s\\n' \"${DISPLAY-}\" \"$(id -u)\" > \"$record.facts\"\n"
                              << "env > \"$record.environment\"\n"
                              << "printf '%s\\0' \"$@\" > \"$record.tmp\" && mv \"$record.tmp\" \"$record.words\"\n"
                              << "[ \"$1\" = tray ] && [ -e " << trays_fail_flag().string() << " ] && exit 1\n"
                              << "[ \"$1\" = run ] && [ -e " << hosts_fail_flag().string() << " ] && { cat "
                              << hosts_fail_flag().string() << " >&2; exit 1; }\n"
                              << "exec sleep 1000\n";
        fs::permissions(path(), fs::perms(0755));
    }

    fs::path path() const { return folder_.path() / "corvane"; }

    void make_trays_fail() const { std::ofstream(trays_fail_flag()) << "fail\n"; }
    // Hosts write this to their standard error and end with exit code 1.
    void make_hosts_fail(std::string_view said) const { std::ofstream(hosts_fail_flag()) << said; }
    bool hosts_fail() const { return fs::exists(hosts_fail_flag()); }
    bool trays_fail() const { return fs::exists(trays_fail_flag()); }

    // The variables it started with, in the order they were given.
    std::vector<std::string> environment(platform::ProcessId pid) const {
        std::ifstream in(records() / (std::to_string(pid) + ".environment"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Once the program has written it; empty when it never does.
    bool wait_for_record(platform::ProcessId pid) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(records() / (std::to_string(pid) + ".words"))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    Words words(platform::ProcessId pid) const {
        const auto text = read_text(records() / (std::to_string(pid) + ".words"));
        Words words;
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\0', at);
            words.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return words;
    }

    // The DISPLAY and the user id it ran with.
    std::pair<std::string, std::string> facts(platform::ProcessId pid) const {
        std::ifstream in(records() / (std::to_string(pid) + ".facts"));
        std::pair<std::string, std::string> facts;
        std::getline(in, facts.first);
        std::getline(in, facts.second);
        return facts;
    }

private:
    fs::path records() const { return folder_.path() / "records"; }
    fs::path trays_fail_flag() const { return folder_.path() / "trays-fail"; }
    fs::path hosts_fail_flag() const { return folder_.path() / "hosts-fail"; }

    test::TempFolder folder_;
};

class ScriptedSessions final : public platform::ConsoleSessions {
public:
    std::optional<std::string> console{};
    std::map<std::string, std::optional<std::string>> displays{};
    std::map<std::string, platform::UserToken> signed_in{};
    platform::TokenElevation elevation = platform::TokenElevation::Default;
    std::optional<platform::UserToken> linked{};
    ServiceClock* clock = nullptr;
    std::vector<TimePoint> tray_attempts{};
    std::map<std::string, platform::DesktopEnvironment> desktops{};
    // Where the system account's copy of a session's cookie goes; none: it cannot be made.
    std::optional<fs::path> cookie_copy{};

    std::optional<std::string> console_session() override { return console; }
    std::optional<platform::UserToken> session_user_token(std::string_view session) override {
        const auto found = signed_in.find(std::string(session));
        if (found == signed_in.end()) return std::nullopt;
        return found->second;
    }
    Result<std::optional<std::string>> session_display(std::string_view session) override {
        const auto found = displays.find(std::string(session));
        if (found == displays.end()) return fail(platform::system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
        return found->second;
    }
    // Read once at the start of each tray attempt.
    Result<platform::TokenElevation> token_elevation(const platform::UserToken&) override {
        tray_attempts.push_back(clock->now());
        return elevation;
    }
    Result<platform::UserToken> linked_token(const platform::UserToken&) override {
        if (!linked) return fail(platform::system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
        return *linked;
    }
    platform::DesktopEnvironment session_environment(std::string_view session) override {
        const auto found = desktops.find(std::string(session));
        return found == desktops.end() ? platform::DesktopEnvironment{} : found->second;
    }
    Result<fs::path> system_cookie(std::string_view, const platform::DesktopEnvironment& desktop) override {
        if (!cookie_copy) return fail("could not read {}: Permission denied (os error 13)", desktop.cookie->string());
        return *cookie_copy;
    }
    void remove_system_cookie(std::string_view session) override {
        cookies_removed.emplace_back(clock->now(), std::string(session));
    }
    // The copies removed: when, and whose.
    std::vector<std::pair<TimePoint, std::string>> cookies_removed{};
};

// Virtual time: each wait ends at its limit, at the next scripted event, or when the running
// host's scripted life is over (then the host is really killed and seen to end), whichever
// comes first.
class VirtualClock final : public ServiceClock {
public:
    TimePoint now() override { return now_; }

    platform::WakeReason wait(const platform::WakeEvent& wake, const platform::ChildProcess* host,
                              std::chrono::milliseconds limit) override {
        if (wake.consume()) return platform::WakeReason::Signalled;
        const auto until = now_ + limit;
        std::optional<TimePoint> host_end;
        if (host != nullptr && lifetime) {
            if (const auto life = lifetime(host_count(host->id()))) host_end = started.at(host->id()) + *life;
        }
        const auto event = events.empty() ? std::optional<TimePoint>() : events.begin()->first;
        if (host_end && *host_end <= until && (!event || *host_end <= *event)) {
            now_ = std::max(now_, *host_end);
            ::kill(static_cast<pid_t>(host->id()), SIGKILL);
            EXPECT_TRUE(host->wait_for_end(30s));
            return platform::WakeReason::ProcessEnded;
        }
        if (event && *event <= until) {
            now_ = std::max(now_, *event);
            auto action = std::move(events.begin()->second);
            events.erase(events.begin());
            action();
            return wake.consume() ? platform::WakeReason::Signalled : platform::WakeReason::TimedOut;
        }
        now_ = until;
        return platform::WakeReason::TimedOut;
    }

    // At `offset` from the start of the test's time.
    void at(std::chrono::milliseconds offset, std::function<void()> action) {
        events.emplace(kStart + offset, std::move(action));
    }
    std::chrono::milliseconds since_start(TimePoint time) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time - kStart);
    }

    static constexpr TimePoint kStart = TimePoint{} + 100000s;
    // How long the n-th host (from 1) lives; none: until it is ended.
    std::function<std::optional<std::chrono::milliseconds>(int)> lifetime{};
    std::map<platform::ProcessId, TimePoint> started{};
    std::vector<platform::ProcessId> hosts{};

private:
    int host_count(platform::ProcessId id) const {
        return static_cast<int>(std::ranges::find(hosts, id) - hosts.begin()) + 1;
    }

    TimePoint now_ = kStart;
    std::multimap<TimePoint, std::function<void()>> events{};
};

class FakeRegistrar final : public platform::ServiceRegistrar, public platform::ServiceStatusHandle {
public:
    bool refuse = false;
    std::vector<ServiceStatusReport> reports{};
    platform::ServiceControlHandler handler{};

    Result<platform::ServiceStatusHandle*> register_control_handler(platform::ServiceControlHandler h) override {
        if (refuse) return fail("the manager refused");
        handler = std::move(h);
        return static_cast<platform::ServiceStatusHandle*>(this);
    }
    Status report(const ServiceStatusReport& report) override {
        reports.push_back(report);
        return {};
    }
};

// One start the service asked for.
struct Start {
    TimePoint time;
    platform::ChildStart how;
    platform::ProcessId pid = 0;  // 0 when it did not start
};

bool runs(platform::ProcessId pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The kill that ends a process is sent, not waited for.
bool ends_soon(platform::ProcessId pid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runs(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ServiceMainTest : public ::testing::Test {
protected:
    ServiceMainTest() {
        sessions_.console = "2";
        sessions_.clock = &clock_;
        sessions_.displays = {{"2", ":2"}, {"3", ":3"}, {"4", std::nullopt}};
        // A machine of the test's own, whose folder of runtime folders has none for a user yet.
        fs::permissions(machine_.path(), fs::perms(0755));
        fs::create_directories(runtime_folders());
        machine_root_.set("CORVANE_SYSTEM_ROOT", machine_.path().string());
    }

    // What still runs of the programs the service started (its trays) goes with the test. Only
    // a child not yet collected is killed: its number cannot be another process's.
    ~ServiceMainTest() override {
        for (const auto& start : starts_) {
            siginfo_t info{};
            const auto pid = static_cast<pid_t>(start.pid);
            if (pid != 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    ServiceParts parts(Words args = {"--service", "wss://signal.example/a b", "--background", "--name", "Office PC"}) {
        return ServiceParts{
            .args = std::move(args),
            .own_process = kServicePid,
            .program_path = [this]() -> Result<fs::path> { return program_; },
            .sessions = &sessions_,
            .clock = &clock_,
            .make_wake_event = platform::WakeEvent::create,
            .make_job = platform::ProcessJob::create,
            .start_child = [this](const platform::ChildStart& how) { return start_child(how); },
            .start_update_watch = [this](std::function<void()> stop) { update_stop_ = std::move(stop); },
            .note_host_end = [this](const std::optional<platform::ServiceHostEnd>& end) {
                notes_.emplace_back(clock_.since_start(clock_.now()), end);
            },
        };
    }

    Result<platform::ChildProcess> start_child(const platform::ChildStart& how) {
        auto started = platform::start_child(how);
        starts_.push_back({clock_.now(), how, started ? started->id() : 0});
        if (started) {
            // Every started program has written down its start before the service goes on, so a
            // kill a moment later loses nothing.
            EXPECT_TRUE(program_.empty() || programs_.wait_for_record(started->id()));
            // A failing tray has ended before the service looks again, as it does in its first
            // moments on a real desktop.
            if (how.user && programs_.trays_fail()) {
                EXPECT_TRUE(started->wait_for_end(30s));
            }
            // So has a failing host.
            if (!how.user && programs_.hosts_fail()) {
                EXPECT_TRUE(started->wait_for_end(30s));
            }
            clock_.started[started->id()] = clock_.now();
            if (!how.user) clock_.hosts.push_back(started->id());
        }
        return started;
    }

    // Runs the service until the stop at `end`.
    void run_until(std::chrono::milliseconds end, ServiceParts service_parts) {
        ServiceMain service(std::move(service_parts));
        service_ = &service;
        clock_.at(end, [&] { EXPECT_EQ(registrar_.handler(platform::service_controls::kStop), 0u); });
        service.run(registrar_);
        service_ = nullptr;
    }

    fs::path runtime_folders() const { return machine_.path() / "run/user"; }

    std::vector<Start> attempts(bool trays) const {
        std::vector<Start> chosen;
        for (const auto& start : starts_) {
            if (start.how.user.has_value() == trays) chosen.push_back(start);
        }
        return chosen;
    }

    // Seconds between one host start attempt and the next.
    std::vector<long> host_start_gaps() const {
        std::vector<long> gaps;
        const auto hosts = attempts(false);
        for (std::size_t i = 1; i < hosts.size(); ++i) {
            gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(hosts[i].time - hosts[i - 1].time).count());
        }
        return gaps;
    }

    std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> lines;
        for (const auto& line : log_.lines()) {
            if (line.starts_with(prefix)) lines.push_back(line);
        }
        return lines;
    }

    test::TempFolder machine_;
    test::ScopedEnvironment machine_root_;
    RecordingProgram programs_;
    fs::path program_ = programs_.path();
    ScriptedSessions sessions_;
    VirtualClock clock_;
    FakeRegistrar registrar_;
    test::LogCapture log_;
    std::vector<Start> starts_;
    std::function<void()> update_stop_;
    // What the service noted of its host's ends, and when; none where it forgot the last.
    std::vector<std::pair<std::chrono::milliseconds, std::optional<platform::ServiceHostEnd>>> notes_;
    ServiceMain* service_ = nullptr;
};

TEST_F(ServiceMainTest, StartsTheHostWithItsWordsInTheConsolesSession) {
    run_until(5s, parts());
    const auto hosts = attempts(false);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(clock_.since_start(hosts[0].time), 1s) << "the first pass, a second after the start";
    EXPECT_EQ(programs_.words(hosts[0].pid),
              (Words{"run", "--background", "--service-pid", "4242", "--service", "wss://signal.example/a b", "--name",
                     "Office PC"}));
    EXPECT_EQ(programs_.facts(hosts[0].pid).first, ":2");
    EXPECT_TRUE(hosts[0].how.end_with_starter);
    EXPECT_EQ(log_.lines()[0], "INFO service: started; the host is " + program_.string() +
                                   " run --background --service-pid 4242 --service \"wss://signal.example/a b\" --name "
                                   "\"Office PC\"");
    EXPECT_TRUE(log_.has("INFO service: started the host in session 2"));
}

std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& entry : environment) {
        if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

platform::DesktopEnvironment anns_desktop() {
    return platform::DesktopEnvironment{
        .user = kNobody,
        .process = 77,
        .entries = {"XAUTHORITY=/home/ann/.Xauthority", "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8",
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus", "XDG_SESSION_TYPE=x11",
                    "XDG_RUNTIME_DIR=/elsewhere"},
        .cookie = "/home/ann/.Xauthority",
        .cookie_from_process = true,
    };
}

// The host runs as the system's account in the session it shows: of the session's settings it
// gets the display's cookie, as a copy of the system's own, and the language; the session bus and
// the rest are the user's.
TEST_F(ServiceMainTest, TheHostGetsTheSessionsCookieAsTheSystemsOwnCopyAndItsLanguage) {
    struct Case {
        const char* what;
        std::optional<platform::DesktopEnvironment> desktop;
        std::optional<fs::path> copy;
        std::optional<std::string> cookie;  // the host's XAUTHORITY
        std::string note;
    };
    auto from_display_manager = anns_desktop();
    from_display_manager.process.reset();
    from_display_manager.cookie_from_process = false;
    from_display_manager.entries = {"XAUTHORITY=/home/ann/.Xauthority"};
    const Case cases[] = {
        {"a cookie the service copied", anns_desktop(), "/run/corvane/desktops/2.xauthority",
         "/run/corvane/desktops/2.xauthority",
         "INFO service: the desktop of session 2: X cookie /home/ann/.Xauthority from its process 77; also LANG, "
         "LC_TIME, DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE, XDG_RUNTIME_DIR"},
        {"a cookie file the service cannot read", anns_desktop(), std::nullopt, std::nullopt,
         "WARN service: the host in session 2 gets no X cookie: could not read /home/ann/.Xauthority: Permission "
         "denied (os error 13)"},
        {"the display manager's file", from_display_manager, "/run/corvane/desktops/2.xauthority",
         "/run/corvane/desktops/2.xauthority",
         "INFO service: the desktop of session 2: X cookie /home/ann/.Xauthority (the display manager's usual file: no "
         "process of the session names one)"},
        {"no cookie at all", std::nullopt, "/run/corvane/desktops/2.xauthority", std::nullopt,
         "INFO service: the desktop of session 2: no X cookie (no process of the session names one, nor is there one "
         "where display managers keep it)"},
    };
    // Whatever this test process has of its own does not reach the host in their place.
    test::ScopedEnvironment own;
    own.set("XAUTHORITY", "/root/.Xauthority");
    own.set("LANG", "C.UTF-8");
    own.set("XDG_SESSION_ID", "9");
    std::size_t runs = 0;
    for (const auto& c : cases) {
        test::LogCapture log;
        sessions_.desktops.clear();
        if (c.desktop) sessions_.desktops["2"] = *c.desktop;
        sessions_.cookie_copy = c.copy;
        run_until(clock_.since_start(clock_.now()) + 3s, parts());
        const auto hosts = attempts(false);
        ASSERT_EQ(hosts.size(), ++runs) << c.what;
        const auto environment = programs_.environment(hosts.back().pid);
        EXPECT_EQ(variable(environment, "XAUTHORITY"), c.cookie) << c.what;
        EXPECT_EQ(variable(environment, "DISPLAY"), ":2") << c.what;
        EXPECT_EQ(variable(environment, "XDG_SESSION_ID"), "2") << c.what << ": the host belongs to the session it shows";
        EXPECT_EQ(variable(environment, "LANG"), c.desktop && c.desktop->process ? "de_DE.UTF-8" : "C.UTF-8") << c.what;
        EXPECT_EQ(variable(environment, "DBUS_SESSION_BUS_ADDRESS"), std::nullopt) << c.what;
        EXPECT_EQ(variable(environment, "XDG_SESSION_TYPE"), std::nullopt) << c.what;
        EXPECT_TRUE(log.has(c.note)) << c.what;
    }
}

// A copy of a session's cookie lives as long as the host shows that session's screen: it goes
// once the screen shows another session or none (the session has ended), and when the service
// stops; a session whose cookie was never copied has nothing removed.
TEST_F(ServiceMainTest, ACopyOfASessionsCookieGoesOnceItsScreenIsNoLongerShown) {
    sessions_.signed_in["3"] = {.user = kNobody, .sign_in = "3", .display = ":3"};
    sessions_.desktops["2"] = anns_desktop();
    sessions_.desktops["3"] = anns_desktop();
    sessions_.cookie_copy = "/run/corvane/desktops/any.xauthority";
    clock_.at(10500ms, [&] { sessions_.console = "3"; });
    clock_.at(15500ms, [&] { sessions_.console.reset(); });
    clock_.at(17500ms, [&] { sessions_.console = "4"; });
    clock_.at(20500ms, [&] { sessions_.console = "2"; });
    run_until(30s, parts());
    std::vector<std::pair<std::chrono::milliseconds, std::string>> removed;
    for (const auto& [time, session] : sessions_.cookies_removed) removed.emplace_back(clock_.since_start(time), session);
    EXPECT_EQ(removed, (std::vector<std::pair<std::chrono::milliseconds, std::string>>{
                           {10500ms, "2"}, {15500ms, "3"}, {30s, "2"}}));
    EXPECT_TRUE(log_.has("INFO service: removed the copy of session 3's X cookie"));
    EXPECT_EQ(attempts(false).size(), 4u);
}

// The service says once that it waits for a session at the screen, and which one it found.
TEST_F(ServiceMainTest, TheLogSaysWhatSessionTheServiceWaitsForAndFinds) {
    sessions_.console.reset();
    sessions_.signed_in["3"] = {.user = kUnknownUser, .sign_in = "3", .display = ":3"};
    clock_.at(10500ms, [&] { sessions_.console = "2"; });
    clock_.at(20500ms, [&] { sessions_.console = "3"; });
    run_until(30s, parts());
    EXPECT_EQ(lines_starting("INFO service: waiting for"),
              (Words{"INFO service: waiting for a session at the PC's screen; the host starts in the first one"}));
    EXPECT_EQ(lines_starting("INFO service: session "),
              (Words{"INFO service: session 2 is at the PC's screen (nobody signed in, display :2)",
                     "INFO service: session 3 is at the PC's screen (user 3999999 signed in, display :3)"}));
    EXPECT_EQ(attempts(false).size(), 2u);
}

TEST_F(ServiceMainTest, AHostThatKeepsEndingIsStartedLessAndLessOften) {
    clock_.lifetime = [](int) { return std::optional(1000ms); };
    run_until(400s, parts());
    const auto gaps = host_start_gaps();
    ASSERT_GE(gaps.size(), 8u);
    EXPECT_EQ((std::vector<long>(gaps.begin(), gaps.begin() + 8)), (std::vector<long>{4, 8, 16, 32, 60, 60, 60, 60}));
    EXPECT_TRUE(log_.has("WARN service: the host in session 2 ended with exit code 137"));
}

// What the host writes to its standard error reaches the service's log line by line (a host
// that cannot open its own log says everything there), and the error it reported on its way out
// is why it ended: in the log, and in the note that the tray, the window and `install` read.
TEST_F(ServiceMainTest, WhyTheHostEndedReachesTheLogAndTheNote) {
    programs_.make_hosts_fail(
        "2026-12-17T11:00:00Z  WARN corvane: no paired devices\n"
        "Error: another Corvane host is running on this PC's identity already\n\nCaused by:\n"
        "    0: /run/corvane/CorvaneHost-identity.mutex is held by another process\n"
        "    1: Resource temporarily unavailable (os error 11)\n");
    run_until(4s, parts());
    EXPECT_EQ(lines_starting("INFO service: the host in session 2 says: "),
              (Words{"INFO service: the host in session 2 says: 2026-12-17T11:00:00Z  WARN corvane: no paired devices",
                     "INFO service: the host in session 2 says: Error: another Corvane host is running on this PC's "
                     "identity already",
                     "INFO service: the host in session 2 says: Caused by:",
                     "INFO service: the host in session 2 says:     0: /run/corvane/CorvaneHost-identity.mutex is held by "
                     "another process",
                     "INFO service: the host in session 2 says:     1: Resource temporarily unavailable (os error 11)"}));
    const std::string why =
        "another Corvane host is running on this PC's identity already: /run/corvane/CorvaneHost-identity.mutex is held "
        "by another process: Resource temporarily unavailable (os error 11)";
    EXPECT_TRUE(log_.has("WARN service: the host in session 2 ended with exit code 1: " + why));
    const platform::ServiceHostEnd end{.session = "2", .exit_code = 1u, .error = why};
    EXPECT_EQ(notes_, (decltype(notes_){{0ms, std::nullopt}, {2000ms, end}, {4000ms, std::nullopt}}))
        << "forgotten at the service's start and at its stop";
}

// A host that says more than the log takes a second: the first lines reach the log, then how many
// were left out (empty lines carry nothing and are not counted); the error it reported last is
// still why it ended, though its lines were left out.
TEST_F(ServiceMainTest, AHostThatSaysTooMuchIsToldAsTheLinesThatPassAndTheCountLeftOut) {
    std::string said;
    for (int i = 0; i < 250; ++i) said += fmt::format("line {}\n", i);
    said += "Error: the last of many\n\nCaused by:\n    why\n";
    programs_.make_hosts_fail(said);
    run_until(3s, parts());
    const auto lines = lines_starting("INFO service: the host in session 2 says");
    ASSERT_EQ(lines.size(), HostOutput::kLinesPerSecond + 1) << lines.back();
    EXPECT_EQ(lines.front(), "INFO service: the host in session 2 says: line 0");
    EXPECT_EQ(lines[HostOutput::kLinesPerSecond - 1], fmt::format("INFO service: the host in session 2 says: line {}",
                                                                  HostOutput::kLinesPerSecond - 1));
    EXPECT_EQ(lines.back(), fmt::format("INFO service: the host in session 2 says more than the log takes: \u2026 {} "
                                        "lines left out",
                                        250 + 3 - HostOutput::kLinesPerSecond));
    EXPECT_TRUE(log_.has("WARN service: the host in session 2 ended with exit code 1: the last of many: why"));
}

// A note says how the host is only until a host has run a while: a minute, as the back-off counts.
TEST_F(ServiceMainTest, AHostThatRunsAMinuteMakesTheNoteOfAnEarlierEndOld) {
    const std::vector<std::chrono::milliseconds> lives{1s, 90s};
    clock_.lifetime = [&](int n) -> std::optional<std::chrono::milliseconds> {
        if (n <= static_cast<int>(lives.size())) return lives[n - 1];
        return std::nullopt;
    };
    run_until(100s, parts());
    const platform::ServiceHostEnd killed{.session = "2", .exit_code = 137u};
    EXPECT_EQ(notes_, (decltype(notes_){{0ms, std::nullopt}, {2000ms, killed}, {65000ms, std::nullopt},
                                         {95000ms, killed}, {100000ms, std::nullopt}}));
}

TEST_F(ServiceMainTest, AHostThatRanAWhileIsReplacedAtOnce) {
    // 90 s resets the back-off; 30 s doubles it to 4 s, less than it ran; then it doubles on.
    const std::vector<std::chrono::milliseconds> lives{90s, 30s, 1s, 1s};
    clock_.lifetime = [&](int n) -> std::optional<std::chrono::milliseconds> {
        if (n <= static_cast<int>(lives.size())) return lives[n - 1];
        return std::nullopt;
    };
    run_until(300s, parts());
    EXPECT_EQ(host_start_gaps(), (std::vector<long>{90, 30, 8, 16}));
}

TEST_F(ServiceMainTest, AHostThatCannotStartIsTriedAgainLessAndLessOften) {
    program_ = "/nonexistent/corvane";
    run_until(300s, parts());
    const auto hosts = attempts(false);
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(clock_.since_start(hosts[0].time), 1s);
    EXPECT_EQ(host_start_gaps(), (std::vector<long>{4, 8, 16, 32, 60, 60, 60}));
    const auto errors = lines_starting("ERROR ");
    EXPECT_EQ(errors.size(), hosts.size());
    EXPECT_EQ(errors[0], "ERROR service: could not start the host in session 2: No such file or directory (os error 2)");
    ASSERT_GE(notes_.size(), 2u);
    EXPECT_EQ(notes_[1].second,
              (platform::ServiceHostEnd{.session = "2", .error = "No such file or directory (os error 2)"}));
}

TEST_F(ServiceMainTest, TheHostFollowsTheConsoleFromSessionToSession) {
    clock_.at(10500ms, [&] { sessions_.console = "3"; });
    clock_.at(20500ms, [&] { sessions_.console.reset(); });
    clock_.at(40500ms, [&] { sessions_.console = "4"; });
    clock_.at(45500ms, [&] { sessions_.console = "9"; });
    run_until(50s, parts());

    const auto hosts = attempts(false);
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(clock_.since_start(hosts[1].time), 10500ms) << "moved at once, not after a back-off";
    EXPECT_EQ(clock_.since_start(hosts[2].time), 40500ms) << "none while no session has the screen";
    EXPECT_EQ(programs_.facts(hosts[0].pid).first, ":2");
    EXPECT_EQ(programs_.facts(hosts[1].pid).first, ":3");
    EXPECT_EQ(programs_.facts(hosts[2].pid).first, "") << "a session without a display";
    EXPECT_EQ(lines_starting("INFO service: ending the host"),
              (Words{"INFO service: ending the host in session 2: the console is another session's now",
                     "INFO service: ending the host in session 3: the console is another session's now",
                     "INFO service: ending the host in session 4: the console is another session's now"}));
    EXPECT_TRUE(log_.has("ERROR service: could not start the host in session 9: could not move to that session: No "
                         "such file or directory (os error 2)"));
    for (const auto& host : hosts) {
        if (host.pid != 0) {
            EXPECT_FALSE(runs(host.pid));
        }
    }
}

TEST_F(ServiceMainTest, ASignInGetsSixTrayAttemptsAtLeastFiveSecondsApart) {
    sessions_.signed_in["2"] = {.user = kUnknownUser, .sign_in = "2", .display = ":2"};
    clock_.at(100500ms, [&] { sessions_.signed_in["2"].sign_in = "7"; });
    run_until(140s, parts());

    EXPECT_TRUE(attempts(true).empty()) << "an unknown user gets no process";
    std::vector<long> times;
    for (const auto time : sessions_.tray_attempts) times.push_back(clock_.since_start(time).count());
    EXPECT_EQ(times, (std::vector<long>{1000, 6000, 11000, 16000, 21000, 26000, 100500, 105500, 110500, 115500, 120500,
                                        125500}));
    const auto warnings = lines_starting("WARN service: could not start the tray icon");
    ASSERT_EQ(warnings.size(), 12u);
    const std::string failure =
        "WARN service: could not start the tray icon in session 2: no environment for that user: the user 3999999 is "
        "not known here; ";
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(warnings[i], failure + (i % 6 < 5 ? "trying again" : "no icon until the next sign-in (or `corvane tray`)"));
    }
}

TEST_F(ServiceMainTest, AFullTokenWithoutALinkedOneGetsNoTray) {
    sessions_.signed_in["2"] = {.user = kNobody, .sign_in = "2"};
    sessions_.elevation = platform::TokenElevation::Full;
    run_until(3s, parts());
    EXPECT_TRUE(attempts(true).empty());
    EXPECT_TRUE(log_.has("WARN service: could not start the tray icon in session 2: no token without administrator "
                         "rights for that user: no other token for that user: No such file or directory (os error 2); "
                         "trying again"));
}

TEST_F(ServiceMainTest, NoTrayWithTheNoTrayOption) {
    sessions_.signed_in["2"] = {.user = kUnknownUser, .sign_in = "2"};
    run_until(30s, parts({"--no-tray"}));
    EXPECT_TRUE(attempts(true).empty());
    EXPECT_EQ(attempts(false).size(), 1u);
    EXPECT_EQ(programs_.words(attempts(false)[0].pid), (Words{"run", "--background", "--service-pid", "4242", "--no-tray"}));
}

class ServiceMainTrayTest : public ServiceMainTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
        sessions_.signed_in["2"] = {.user = kNobody, .sign_in = "2", .display = ":2"};
    }
};

TEST_F(ServiceMainTrayTest, TheSignedInUserGetsOneTrayThatOutlivesAPlainStop) {
    run_until(30s, parts());
    const auto trays = attempts(true);
    ASSERT_EQ(trays.size(), 1u) << "no second tray for the same sign-in";
    ASSERT_NE(trays[0].pid, 0u);
    EXPECT_EQ(programs_.words(trays[0].pid), (Words{"tray", "--pipe", "CorvaneHost"}));
    EXPECT_EQ(programs_.facts(trays[0].pid), (std::pair<std::string, std::string>{":2", "65534"}));
    EXPECT_FALSE(trays[0].how.end_with_starter);
    EXPECT_TRUE(log_.has("INFO service: started the tray icon for who is signed in at session 2"));

    EXPECT_TRUE(runs(trays[0].pid)) << "a plain stop leaves the tray running";
    EXPECT_FALSE(runs(attempts(false)[0].pid)) << "the host ends with the service";
    EXPECT_TRUE(log_.has("INFO service: ending the host in session 2: the service is stopping"));
}

// The tray runs as the signed-in user, in that user's desktop: the session's settings over the
// user's own, but never another user's.
TEST_F(ServiceMainTrayTest, TheTrayGetsTheSessionsDesktopSettings) {
    sessions_.desktops["2"] = anns_desktop();
    run_until(3s, parts());
    ASSERT_EQ(attempts(true).size(), 1u);
    const auto environment = programs_.environment(attempts(true)[0].pid);
    EXPECT_EQ(variable(environment, "XAUTHORITY"), "/home/ann/.Xauthority");
    EXPECT_EQ(variable(environment, "DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/65534/bus");
    EXPECT_EQ(variable(environment, "LANG"), "de_DE.UTF-8");
    EXPECT_EQ(variable(environment, "LC_TIME"), "en_GB.UTF-8");
    EXPECT_EQ(variable(environment, "XDG_SESSION_TYPE"), "x11");
    EXPECT_EQ(variable(environment, "DISPLAY"), ":2");
    EXPECT_EQ(variable(environment, "USER"), "nobody");
    EXPECT_NE(variable(environment, "XDG_RUNTIME_DIR"), "/elsewhere") << "the user's own runtime folder";

    auto someone_else = anns_desktop();
    someone_else.user = 1000;
    sessions_.desktops["2"] = someone_else;
    sessions_.signed_in["2"].sign_in = "8";
    run_until(clock_.since_start(clock_.now()) + 3s, parts());
    ASSERT_EQ(attempts(true).size(), 2u);
    EXPECT_EQ(variable(programs_.environment(attempts(true).back().pid), "XAUTHORITY"), std::nullopt);
}

// The tray works on the machine as the service sees it: the same system root and the same service
// manager, so that its status window says how the manager that runs the service starts it.
TEST_F(ServiceMainTrayTest, TheTrayAsksTheServicesOwnManagerOnTheServicesMachine) {
    test::ScopedEnvironment own;
    for (const std::optional<std::string>& manager : {std::optional<std::string>("simulated"), std::optional<std::string>()}) {
        SCOPED_TRACE(manager.value_or("none"));
        if (manager) {
            own.set("CORVANE_SERVICE_MANAGER", *manager);
        } else {
            own.unset("CORVANE_SERVICE_MANAGER");
        }
        const auto before = attempts(true).size();
        run_until(clock_.since_start(clock_.now()) + 3s, parts());
        ASSERT_GT(attempts(true).size(), before);
        const auto environment = programs_.environment(attempts(true).back().pid);
        EXPECT_EQ(variable(environment, "CORVANE_SERVICE_MANAGER"), manager);
        EXPECT_EQ(variable(environment, "CORVANE_SYSTEM_ROOT"), machine_.path().string());
    }
}

// The tray keeps its one-per-pipe name in the user's runtime folder, so every start of it must
// find the same folder there: the one logind keeps, made as logind makes it where the machine
// has none for the user yet, and never a folder the user does not own.
TEST_F(ServiceMainTrayTest, TheTrayGetsTheUsersOwnRuntimeFolder) {
    const auto folder = runtime_folders() / std::to_string(kNobody);
    const auto elsewhere = machine_.path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> before;
        bool named;
    };
    const Case cases[] = {
        {"none yet: made, the user's alone", [] {}, true},
        {"there already, the user's", [] {}, true},
        {"another user's folder", [&] {
             fs::remove_all(folder);
             fs::create_directory(folder);
         }, false},
        {"a link to a folder of the user's", [&] {
             fs::remove_all(folder);
             fs::create_directory(elsewhere);
             ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNobody), 0);
             fs::create_directory_symlink(elsewhere, folder);
         }, false},
    };
    int sign_in = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        sessions_.signed_in["2"].sign_in = std::to_string(sign_in++);
        const auto tried = attempts(true).size();
        run_until(clock_.since_start(clock_.now()) + 3s, parts());
        ASSERT_EQ(attempts(true).size(), tried + 1);
        const auto named = variable(programs_.environment(attempts(true).back().pid), "XDG_RUNTIME_DIR");
        EXPECT_EQ(named, c.named ? std::optional(folder.string()) : std::nullopt);
        if (!c.named) continue;
        struct stat facts {};
        ASSERT_EQ(::lstat(folder.c_str(), &facts), 0);
        EXPECT_TRUE(S_ISDIR(facts.st_mode));
        EXPECT_EQ(facts.st_uid, kNobody);
        EXPECT_EQ(facts.st_mode & 07777, 0700u);
    }
}

// A tray that cannot reach the desktop ends at once: that is a failed start, counted and tried
// again as one that could not be started at all, and never logged as started.
TEST_F(ServiceMainTrayTest, ATrayThatEndsAtItsStartIsAFailureTriedAgain) {
    programs_.make_trays_fail();
    run_until(60s, parts());
    const auto trays = attempts(true);
    ASSERT_EQ(trays.size(), 6u);
    std::vector<long> times;
    for (const auto& tray : trays) times.push_back(clock_.since_start(tray.time).count());
    EXPECT_EQ(times, (std::vector<long>{1000, 6000, 11000, 16000, 21000, 26000}));
    const auto warnings = lines_starting("WARN service: could not start the tray icon");
    ASSERT_EQ(warnings.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(warnings[i], std::string("WARN service: could not start the tray icon in session 2: it ended at its start "
                                           "with exit code 1; ") +
                                   (i < 5 ? "trying again" : "no icon until the next sign-in (or `corvane tray`)"));
    }
    EXPECT_TRUE(lines_starting("INFO service: started the tray icon").empty());
}

TEST_F(ServiceMainTrayTest, AnAdministratorsFullTokenGetsATrayWithItsLinkedToken) {
    sessions_.signed_in["2"] = {.user = 0, .sign_in = "2", .display = ":2"};
    sessions_.elevation = platform::TokenElevation::Full;
    sessions_.linked = platform::UserToken{.user = kNobody, .sign_in = "2", .display = ":2"};
    run_until(3s, parts());
    ASSERT_EQ(attempts(true).size(), 1u);
    EXPECT_EQ(programs_.facts(attempts(true)[0].pid).second, "65534");
}

TEST_F(ServiceMainTrayTest, AStopForAnUpdateEndsTheTrayToo) {
    clock_.at(10500ms, [&] { update_stop_(); });
    ServiceMain service(parts());
    service.run(registrar_);
    const auto trays = attempts(true);
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_TRUE(ends_soon(trays[0].pid));
    EXPECT_FALSE(runs(attempts(false)[0].pid));
    EXPECT_EQ(clock_.since_start(clock_.now()), 10500ms);
    EXPECT_EQ(registrar_.reports.back().state, ServiceState::Stopped);
}

TEST_F(ServiceMainTest, AStopReportsStopPendingThenStopped) {
    clock_.at(2500ms, [&] {
        EXPECT_EQ(registrar_.handler(200), 120u) << "a control nobody handles";
        EXPECT_EQ(registrar_.handler(platform::service_controls::kInterrogate), 0u);
    });
    run_until(5s, parts());
    EXPECT_EQ(registrar_.reports,
              (std::vector<ServiceStatusReport>{
                  {.state = ServiceState::Running, .controls_accepted = 0x85, .wait_hint_ms = 10000},
                  {.state = ServiceState::StopPending, .wait_hint_ms = 10000},
                  {.state = ServiceState::Stopped, .wait_hint_ms = 10000},
              }));
    EXPECT_EQ(log_.lines().back(), "INFO service: stopped");
    EXPECT_EQ(clock_.since_start(clock_.now()), 5s) << "the stop ends the wait at once";
}

TEST_F(ServiceMainTest, AFailedStartStopsWithTheServicesOwnExitCode) {
    struct Case {
        const char* what;
        std::function<void(ServiceParts&)> break_it;
        std::uint32_t code;
        std::string line;
    };
    const Case cases[] = {
        {"no wake event",
         [](ServiceParts& p) {
             p.make_wake_event = []() -> Result<platform::WakeEvent> {
                 return fail(platform::system_error(std::make_error_code(std::errc::too_many_files_open)));
             };
         },
         1, "ERROR service: Too many open files (os error 24)"},
        {"no program path",
         [](ServiceParts& p) { p.program_path = []() -> Result<fs::path> { return fail("gone"); }; }, 2,
         "ERROR service: no program path"},
        {"no job object",
         [](ServiceParts& p) {
             p.make_job = []() -> Result<platform::ProcessJob> {
                 return fail(platform::system_error(std::make_error_code(std::errc::not_enough_memory)));
             };
         },
         3, "ERROR service: no job object to keep the host in: Cannot allocate memory (os error 12)"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        FakeRegistrar registrar;
        auto broken = parts();
        c.break_it(broken);
        ServiceMain(std::move(broken)).run(registrar);
        ASSERT_FALSE(registrar.reports.empty()) << c.what;
        EXPECT_EQ(registrar.reports.back(), (ServiceStatusReport{.state = ServiceState::Stopped,
                                                                 .exit_code = 1066,
                                                                 .service_exit_code = c.code,
                                                                 .wait_hint_ms = 10000}))
            << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what;
    }
    EXPECT_TRUE(starts_.empty());

    FakeRegistrar refusing;
    refusing.refuse = true;
    ServiceMain(parts()).run(refusing);
    EXPECT_TRUE(refusing.reports.empty()) << "no handler: no report at all";
}

}  // namespace
}  // namespace corvane::service

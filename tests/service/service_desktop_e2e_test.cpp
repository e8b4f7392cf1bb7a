// The installed service on a desktop shaped as display managers leave them: an X server that
// refuses every client without its cookie, a logind session whose programs keep the cookie's
// file in their environment, a system tray. `corvane install` puts the service under the
// simulated service manager; its host must show the screen to a viewer, its tray must dock,
// both with nothing of the service's open, once however often the service starts again, and an
// elevated pairing window must open on that desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/accounts.hpp"
#include "corvane/platform/elevator.hpp"
#include "corvane/platform/program_copies.hpp"
#include "corvane/platform/services.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/install_summary.hpp"
#include "support/scoped_environment.hpp"
#include "support/signal_service.hpp"
#include "support/silent_host_words.hpp"
#include "support/test_pattern_picture.hpp"
#include "support/text_files.hpp"
#include "support/trayer.hpp"
#include "support/window_desktop.hpp"
#include "support/x_drawing.hpp"
#include "support/x_tray_manager.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned kNobody = 65534;
// An ordinary user who is not at the PC's screen.
constexpr unsigned kAnotherUser = 4321;

// How many times the text occurs in another.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

class ServiceDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root, its tray as the signed-in user";
        std::string why;
        x_ = Xvfb::start({.width = 1280, .height = 720, .needs_cookie = true}, why);
        if (!x_) GTEST_SKIP() << why;
        ASSERT_TRUE(x_->set_monitor("MAIN", "1280/340x720/190+0+0", why)) << why;
        // The cookie's file is the signed-in user's, as a display manager leaves it.
        ASSERT_EQ(::chown(x_->auth_file().c_str(), kNobody, kNobody), 0);
        ::chmod(x_->auth_file().c_str(), 0600);
        // This test's own X clients show the cookie too.
        environment_.set("XAUTHORITY", x_->auth_file());

        fs::permissions(temp_.path(), fs::perms(0755));
        // root/run/user: the system's folder of its users' runtime folders, there from its start.
        for (const char* folder : {"root/opt", "root/usr/share/applications", "root/usr/share/polkit-1/actions",
                                   "root/var/lib", "root/run/user", "home", "runtime", "viewer"}) {
            fs::create_directories(temp_.path() / folder);
        }
        sign_in();
        environment_.set("CORVANE_SYSTEM_ROOT", root().string());
        environment_.set("CORVANE_SERVICE_MANAGER", "simulated");
    }

    void TearDown() override {
        if (!x_) return;
        if (platform::service_installed()) (void)platform::uninstall_service();
        const std::vector<std::string> names{"corvane"};
        platform::end_program_copies(names, std::nullopt);
    }

    // The signed-in user's session c7 at the PC's screen: a program of it that keeps what a
    // desktop session's programs keep of it, and logind's state naming that program its leader.
    void sign_in() {
        session_ = std::make_unique<BackgroundChild>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-i",
                                     "DISPLAY=" + x_->display(), "XAUTHORITY=" + x_->auth_file(), "LANG=C.UTF-8",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "XDG_SESSION_TYPE=x11",
                                     "/bin/sleep", "600"},
            std::map<std::string, std::string>{});
        ASSERT_TRUE(eventually([&] {
            const auto facts = process_facts(session_->pid());
            return facts && !facts->words.empty() && facts->words[0] == "/bin/sleep";
        }));
        fs::create_directories(root() / "run/systemd/seats");
        fs::create_directories(root() / "run/systemd/sessions");
        std::ofstream(root() / "run/systemd/sessions/c7")
            << fmt::format("CLASS=user\nUID={}\nLEADER={}\nTYPE=x11\nDISPLAY={}\n", kNobody, session_->pid(), x_->display());
        std::ofstream(root() / "run/systemd/seats/seat0") << "ACTIVE=c7\n";
    }

    // The session ends: its programs go, and logind forgets it; nothing is at the screen.
    void sign_out() {
        std::ofstream(root() / "run/systemd/seats/seat0") << "\n";
        fs::remove(root() / "run/systemd/sessions/c7");
        session_.reset();
    }

    fs::path root() const { return temp_.path() / "root"; }
    fs::path service_program() const { return root() / "opt/Corvane/corvane"; }
    std::string log() const { return read_text(root() / "opt/Corvane/state/host/host.log"); }
    bool logged(std::string_view line) const { return log().find(line) != std::string::npos; }

    // What `install` and the service it starts run with: nothing of the desktop.
    std::map<std::string, std::string> environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"CORVANE_SYSTEM_ROOT", root().string()},
            {"CORVANE_SERVICE_MANAGER", "simulated"},
            {"NO_COLOR", "1"},
            {"XDG_RUNTIME_DIR", (temp_.path() / "runtime").string()},
        };
    }

    // Installs the service; its summary.
    std::string install() {
        const auto installed = run_child(corvane_program(), {"install", "--service", signal_.url(), "--name", "Desk",
                                                             "--allow-loopback"},
                                         environment());
        EXPECT_EQ(installed.exit_code, 0) << installed.output();
        EXPECT_TRUE(eventually([&] { return ask_host(R"({"t":"state"})").contains("state"); })) << log();
        return installed.out;
    }

    // The system's copy of the session's cookie, which the host reaches the display with.
    fs::path cookie_copy() const { return root() / "run/corvane/desktops/c7.xauthority"; }

    // Draws on the session's screen what a viewer must see: a dark desktop with a red and a blue
    // rectangle.
    void draw_desktop(XDrawing& drawing) {
        drawing.fill(0, 0, 1280, 720, 40, 40, 40);
        drawing.fill(80, 80, 320, 200, 220, 40, 40);
        drawing.fill(880, 400, 300, 220, 50, 70, 210);
    }

    // The picture a viewer wrote shows that desktop, not the test pattern.
    static void expect_the_desktop(const fs::path& picture_path) {
        const auto picture = read_png(picture_path);
        ASSERT_TRUE(picture);
        ASSERT_GT(picture->width, 0u);
        const double sx = picture->width / 1280.0;
        const double sy = picture->height / 720.0;
        EXPECT_TRUE(near(picture->mean(int(100 * sx), int(100 * sy), int(380 * sx), int(260 * sy)), Rgb{220, 40, 40}, 12));
        EXPECT_TRUE(near(picture->mean(int(900 * sx), int(420 * sy), int(1160 * sx), int(600 * sy)), Rgb{50, 70, 210}, 12));
        EXPECT_FALSE(shows_colour_bars(*picture));
    }

    // The scratch tree but what belongs to the machine, the test or its users rather than the
    // program: the service manager's own folder and lock, data protection's machine key, the
    // homes, runtime folders and the viewer's state.
    std::map<std::string, std::string> tree() const {
        return files_under(temp_.path(), [](const std::string& name) {
            return name == "root/var/lib/corvane-services" || name == "root/var/lib/corvane-services/manager.lock" ||
                   name.starts_with("root/var/lib/Corvane") || name.starts_with("root/run/user") ||
                   name.starts_with("root/run/systemd") ||
                   name.starts_with("home") || name.starts_with("runtime") || name.starts_with("viewer");
        });
    }

    // One command to the service's host from root, an administrator, or from an ordinary user
    // with whatever that user's environment says: its answer, or null.
    json ask_host(const std::string& command, std::optional<unsigned> user = std::nullopt,
                  std::map<std::string, std::string> claims = {}) const {
        std::vector<std::string> words{"send", "CorvaneHost", command};
        if (user) words.insert(words.begin(), {"--user", std::to_string(*user), "--groups", std::to_string(*user)});
        claims.emplace("CORVANE_SYSTEM_ROOT", root().string());
        const auto ran = run_child(build_path("tests/pipe_peer/pipe_peer"), words, claims);
        if (!ran.out.starts_with("reply ")) return nullptr;
        return json::parse(ran.out.substr(6), nullptr, false);
    }

    // The window's controller (the hosting peer) as nobody, who cannot reach into the build
    // folder, on the session's screen, with `with` for its environment, watching the host.
    void start_window_controller(std::map<std::string, std::string> with, std::unique_ptr<BackgroundChild>& peer) {
        const auto program = temp_.path() / "hosting_peer";
        if (!fs::exists(program)) fs::copy_file(build_path("tests/hosting_run/hosting_peer"), program);
        with.emplace("DISPLAY", x_->display());
        peer = std::make_unique<BackgroundChild>(
            "/usr/bin/setpriv", std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", program.string()},
            with);
        ASSERT_EQ(peer->read_line(), "ready");
        ASSERT_TRUE(peer->write_line("watch"));
    }

    // What the window's controller says of the host now: its state line's JSON, null when none comes.
    static json window_state(BackgroundChild& peer) {
        if (!peer.write_line("state")) return nullptr;
        const auto line = line_starting(peer, "state ", 30s);
        if (line.empty()) return nullptr;
        auto state = json::parse(line.substr(6), nullptr, false);
        return state.is_discarded() ? json(nullptr) : state;
    }

    // The program's processes of that user: the service's tray, or its host and the service.
    std::vector<ProcessFacts> programs_of(unsigned user) const {
        std::vector<ProcessFacts> found;
        for (const int pid : processes_running(service_program())) {
            if (auto facts = process_facts(pid); facts && facts->user == user && facts->state != 'Z') {
                found.push_back(std::move(*facts));
            }
        }
        return found;
    }

    std::optional<ProcessFacts> tray() const {
        const auto trays = programs_of(kNobody);
        if (trays.size() != 1) return std::nullopt;
        return trays.front();
    }

    std::optional<ProcessFacts> host() const {
        for (auto& process : programs_of(0)) {
            if (process.words.size() > 1 && process.words[1] == "run") return std::move(process);
        }
        return std::nullopt;
    }

    TempFolder temp_;
    ScopedEnvironment environment_;
    SignalService signal_;
    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<BackgroundChild> session_;
};

// The descriptors a child of the service has open that lead to files of the service's own:
// the manager's records and the service's output, or the state the host keeps for root.
std::vector<std::string> service_files_open(const ProcessFacts& process, const fs::path& root, bool host) {
    std::vector<std::string> found;
    for (const auto& [number, target] : process.descriptors) {
        const bool managers = target.starts_with((root / "var/lib/corvane-services").string());
        const bool state = target.starts_with((root / "opt/Corvane/state").string());
        // The host keeps its own log and lock there itself.
        const bool own = host && (target == (root / "opt/Corvane/state/host/host.log").string() ||
                                  target == (root / "opt/Corvane/state/host/host.lock").string());
        if (managers || (state && !own)) found.push_back(fmt::format("{} -> {}", number, target));
    }
    return found;
}

// The host reaches the display with the session's cookie: a viewer sees the screen, not the
// test pattern, and the tray docks in the session's system tray; neither holds anything of the
// service's open; the tray ends with its X server and leaves no zombie behind.
TEST_F(ServiceDesktopTest, TheServicesHostAndTrayReachTheDesktopThroughItsCookie) {
    std::string why;
    auto tray_manager = XTrayManager::start(x_->display(), why);
    ASSERT_TRUE(tray_manager) << why;
    auto drawing = XDrawing::open(x_->display());
    ASSERT_TRUE(drawing);
    draw_desktop(*drawing);

    install();
    EXPECT_TRUE(logged(fmt::format("service: the desktop of session c7: X cookie {} from its process {}; also LANG, "
                                   "DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE\n",
                                   x_->auth_file(), session_->pid())))
        << log();
    EXPECT_TRUE(logged("service: session c7 is at the PC's screen (user 65534 signed in, display " + x_->display() + ")"))
        << log();

    // The tray docks, as the user signed in there.
    ASSERT_TRUE(tray_manager->wait_for_icon(60s)) << log();
    EXPECT_TRUE(eventually([&] { return logged("service: started the tray icon for who is signed in at session c7\n"); }))
        << log();

    // A viewer pairs with the service's host through its administrator and sees the screen.
    ASSERT_FALSE(ask_host(R"({"t":"begin_pairing"})").is_null());
    const auto link = ask_host(R"({"t":"state"})")["state"].value("pairing_link", "");
    ASSERT_TRUE(link.starts_with("corvane://pair?")) << link;
    const auto picture_path = temp_.path() / "viewer" / "picture.png";
    BackgroundChild viewer(build_path("corvane-link-peer"),
                           {"view", "--state", (temp_.path() / "viewer").string(), "--link", link, "--name", "Viewer",
                            "--loopback", "--viewport", "1280x720", "--out", picture_path.string()},
                           {{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "viewer").string()}});
    std::string device;
    ASSERT_TRUE(eventually([&] {
        const auto state = ask_host(R"({"t":"state"})");
        if (state.is_null() || !state["state"].contains("request")) return false;
        device = state["state"]["request"].value("device_id", "");
        return !device.empty();
    })) << log();
    ASSERT_FALSE(ask_host(json{{"t", "approve"}, {"device_id", device}}.dump()).is_null());
    ASSERT_EQ(viewer.wait_for_exit(120s), 0) << log();
    expect_the_desktop(picture_path);
    EXPECT_FALSE(logged("using the test pattern")) << log();
    EXPECT_FALSE(logged("input: no X server to inject into")) << log();

    // Nothing of the service's reaches its children.
    const auto tray_process = tray();
    ASSERT_TRUE(tray_process);
    const auto host_process = host();
    ASSERT_TRUE(host_process);
    for (const auto* process : {&*tray_process, &*host_process}) {
        EXPECT_EQ(service_files_open(*process, root(), process == &*host_process), std::vector<std::string>{})
            << fmt::format("{}", fmt::join(process->words, " "));
        // The host's standard error comes to the service, which logs what it says.
        for (const int standard : {0, 1, 2}) {
            if (process == &*host_process && standard == 2) {
                EXPECT_TRUE(process->descriptors.at(standard).starts_with("pipe:")) << process->descriptors.at(standard);
            } else {
                EXPECT_EQ(process->descriptors.at(standard), "/dev/null") << standard;
            }
        }
    }

    // The desktop ends: so does its tray, and the service collects it. (This test's own clients
    // leave first: Xlib ends a process whose server goes.)
    const auto service_pid = tray_process->parent;
    drawing.reset();
    tray_manager.reset();
    x_->kill_server();
    EXPECT_TRUE(eventually([&] { return collected(tray_process->pid, service_pid); })) << log();
    EXPECT_TRUE(eventually([&] { return !tray(); }));
}

// A plain stop leaves the tray the service started to its user, and the service's next run
// starts one again, which finds the one-per-pipe name held and ends: however often the service is
// stopped and started, the person at the screen has one tray and one icon on the panel.
TEST_F(ServiceDesktopTest, RestartsOfTheServiceLeaveTheUserOneTrayAndOneIcon) {
    std::string why;
    const std::map<std::string, std::string> desktop{{"PATH", "/usr/bin:/bin"},
                                                     {"HOME", (temp_.path() / "home").string()},
                                                     {"DISPLAY", x_->display()},
                                                     {"XAUTHORITY", x_->auth_file()}};
    const auto window_manager = RunningWindowManager::start(x_->display(), desktop, why);
    ASSERT_TRUE(window_manager) << why;
    const auto trayer = Trayer::start(x_->display(), desktop, why);
    if (!trayer) GTEST_SKIP() << why;
    const auto trays = [&] {
        std::vector<int> found;
        for (const auto& process : programs_of(kNobody)) {
            if (process.words.size() > 1 && process.words[1] == "tray") found.push_back(process.pid);
        }
        return found;
    };
    const auto icons = [&] { return trayer->docked("corvane").size(); };
    constexpr std::string_view kTrayStarted = "service: started the tray icon for who is signed in at session c7\n";

    install();
    ASSERT_TRUE(eventually([&] { return icons() == 1; })) << log();
    const auto first = trays();
    ASSERT_EQ(first.size(), 1u) << log();

    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(fmt::format("restart {}", restart));
        ASSERT_TRUE(platform::stop_service()) << log();
        EXPECT_EQ(trays(), first) << "a plain stop leaves the tray running";
        // The stopped run's log is whole now: a new line is the next run's.
        const auto noted = count_of(log(), kTrayStarted);
        ASSERT_TRUE(platform::start_service_again()) << log();
        ASSERT_TRUE(eventually([&] { return count_of(log(), kTrayStarted) > noted; })) << log();
        EXPECT_EQ(trays(), first) << log();
        EXPECT_EQ(icons(), 1u);
    }
}

// The user signed in at the PC's screen, who is no administrator (not in the sudo group), meets the
// service's host through the tray the service starts and through the window's controller: the
// host answers that user's `state` (the tray says it is connected, the window finds it ready as the
// system service's) and still refuses what needs an administrator; any other ordinary user is
// refused, also one whose environment names the screen's session.
TEST_F(ServiceDesktopTest, TheScreensUserWhoIsNoAdministratorMeetsTheServicesHost) {
    ASSERT_FALSE(platform::user_is_administrator(kNobody));
    std::string why;
    auto tray_manager = XTrayManager::start(x_->display(), why);
    ASSERT_TRUE(tray_manager) << why;
    install();

    const auto state = ask_host(R"({"t":"state"})", kNobody);
    ASSERT_TRUE(state.is_object()) << log();
    EXPECT_FALSE(state.contains("error")) << state.dump();
    EXPECT_EQ(state["state"].value("host_name", ""), "Desk");
    EXPECT_TRUE(state["state"].value("as_service", false));
    EXPECT_FALSE(state["state"].value("may_manage", true));
    EXPECT_EQ(ask_host(R"({"t":"begin_pairing"})", kNobody).value("error", ""), "this needs an administrator");

    // The service's list is root's: that user hears so, not that nothing is paired.
    for (const auto& command : {std::vector<std::string>{"devices"}, std::vector<std::string>{"forget", "Viewer"}}) {
        std::vector<std::string> words{"--reuid=65534", "--regid=65534", "--clear-groups", service_program().string()};
        words.insert(words.end(), command.begin(), command.end());
        const auto ran = run_child("/usr/bin/setpriv", words, environment());
        EXPECT_EQ(ran.exit_code, 1) << command[0];
        EXPECT_EQ(ran.err, "Error: this user cannot read the service's paired devices: only root can (run it with sudo)\n")
            << command[0];
    }

    for (const auto& claims : {std::map<std::string, std::string>{},
                               std::map<std::string, std::string>{{"XDG_SESSION_ID", "c7"}, {"DISPLAY", x_->display()}}}) {
        const auto refused = ask_host(R"({"t":"state"})", kAnotherUser, claims);
        ASSERT_TRUE(refused.is_object());
        EXPECT_EQ(refused.value("error", ""), "this needs an administrator") << refused.dump();
        EXPECT_EQ(refused["state"].value("host_name", "?"), "") << "another user sees the host's state";
    }

    // The tray the service started for that user.
    const auto icon = tray_manager->wait_for_icon(60s);
    ASSERT_TRUE(icon) << log();
    EXPECT_TRUE(eventually([&] { return tray_manager->name(*icon) == "Corvane Host: connected to the service"; }))
        << tray_manager->name(*icon);

    // The window's controller, as that user, who cannot reach into the build folder.
    std::unique_ptr<BackgroundChild> peer;
    ASSERT_NO_FATAL_FAILURE(start_window_controller(environment(), peer));
    json seen;
    EXPECT_TRUE(eventually([&] {
        const auto state = window_state(*peer);
        seen = state.is_object() && state.contains("status") ? state["status"] : json();
        return seen.is_object() && seen.value("service_connected", false);
    })) << seen.dump();
    EXPECT_EQ(seen.value("host_name", ""), "Desk");
    EXPECT_TRUE(seen.value("as_service", false));
    EXPECT_FALSE(seen.value("may_manage", true));
}

// The environment a process runs with, entry by entry.
std::vector<std::string> environment_of(int pid) {
    std::vector<std::string> entries;
    const auto text = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
    for (std::size_t from = 0; from < text.size();) {
        const auto end = std::min(text.find('\0', from), text.size());
        entries.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return entries;
}

// The service's host stopped, as a hung host is: it runs and holds the machine's pipe. The tray
// the service started for the user at the screen (which works with the service's own manager) and
// the window's controller say that it does not answer, and since when, as root's `devices` and
// `privacy` do, with advice for a host the service starts again once it ends; after SIGCONT all
// see it again.
TEST_F(ServiceDesktopTest, TheServicesHostThatDoesNotAnswerIsToldAsSuchAndComesBack) {
    std::string why;
    auto tray_manager = XTrayManager::start(x_->display(), why);
    ASSERT_TRUE(tray_manager) << why;
    install();
    const auto icon = tray_manager->wait_for_icon(60s);
    ASSERT_TRUE(icon) << log();
    constexpr std::string_view kAnswering = "Corvane Host: connected to the service";
    ASSERT_TRUE(eventually([&] { return tray_manager->name(*icon) == kAnswering; })) << tray_manager->name(*icon);
    const auto tray_process = tray();
    ASSERT_TRUE(tray_process);
    const auto tray_environment = environment_of(tray_process->pid);
    EXPECT_NE(std::ranges::find(tray_environment, "CORVANE_SERVICE_MANAGER=simulated"), tray_environment.end())
        << fmt::format("{}", fmt::join(tray_environment, " "));

    // The window's controller as that user, asking with an answer limit cut short.
    auto asking = environment();
    asking.emplace("CORVANE_TEST_ANSWER_LIMIT", "500");
    std::unique_ptr<BackgroundChild> peer;
    ASSERT_NO_FATAL_FAILURE(start_window_controller(asking, peer));
    json seen;
    const auto window_sees = [&](const std::function<bool(const json&)>& wanted) {
        return eventually([&] {
            seen = window_state(*peer);
            return !seen.is_null() && wanted(seen);
        });
    };
    ASSERT_TRUE(window_sees([](const json& state) { return state["status"].is_object(); })) << seen.dump();

    const auto host_process = host();
    ASSERT_TRUE(host_process);
    ASSERT_EQ(::kill(host_process->pid, SIGSTOP), 0);
    const auto stopped_at = std::chrono::system_clock::now();
    // Asked a second later and more, each names the moment the host last could answer.
    std::this_thread::sleep_for(1200ms);
    constexpr std::string_view kAdvice = "if it stays so, end its process: the service starts it again";
    const auto devices = run_child(service_program(), {"devices"}, asking);
    EXPECT_EQ(devices.exit_code, 1) << devices.output();
    EXPECT_TRUE(devices.out.starts_with("The Corvane host here has not answered since ")) << devices.out;
    EXPECT_NE(devices.err.find(kAdvice), std::string::npos) << devices.err;
    const auto moment = silent_since_named(devices.out);
    ASSERT_TRUE(moment) << devices.out;
    EXPECT_TRUE(names_a_moment_within(*moment, stopped_at - 10s, stopped_at)) << *moment;
    std::this_thread::sleep_for(1s);
    const auto forget = run_child(service_program(), {"forget", "Laptop"}, asking);
    EXPECT_EQ(forget.exit_code, 1) << forget.output();
    EXPECT_NE(forget.err.find(kAdvice), std::string::npos) << forget.err;
    const auto privacy = run_child(service_program(), {"privacy"}, asking);
    EXPECT_EQ(privacy.exit_code, 1) << privacy.output();
    EXPECT_TRUE(privacy.err.starts_with("Error: the Corvane host here has not answered since ")) << privacy.err;
    EXPECT_NE(privacy.err.find(kAdvice), std::string::npos) << privacy.err;
    for (const auto* said : {&devices.err, &forget.err, &privacy.err}) EXPECT_EQ(silent_since_named(*said), moment) << *said;
    ASSERT_TRUE(window_sees([](const json& state) { return state["status"] == "NotAnswering"; })) << seen.dump();
    EXPECT_TRUE(seen.value("silent_service", false));
    const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(seen.value("silent_since", 0)));
    EXPECT_EQ(local_time_text(since, std::chrono::system_clock::now()), moment) << seen.dump();
    // The tray waits as long as a person would: the whole of its answer limit.
    EXPECT_TRUE(eventually([&] { return tray_manager->name(*icon).starts_with("Corvane Host: has not answered since "); }))
        << tray_manager->name(*icon);
    EXPECT_EQ(silent_since_named(tray_manager->name(*icon)), moment);

    ASSERT_EQ(::kill(host_process->pid, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return tray_manager->name(*icon) == kAnswering; })) << tray_manager->name(*icon);
    EXPECT_TRUE(window_sees([](const json& state) { return state["status"].is_object(); })) << seen.dump();
    const auto listed = run_child(service_program(), {"devices"}, asking);
    EXPECT_EQ(listed.exit_code, 0) << listed.output();
    EXPECT_EQ(listed.out, "No paired devices. Start the host with --pair to add one.\n");
}

// The route to pair that the install prints, run word for word from a root console, which has no
// display of its own: the administrator's host pairs through the installed service's signalling
// service and shows the desktop of the session at the screen, through the system's copy of its
// cookie, as the service's host does; once it ends, the service's host takes the paired viewer.
TEST_F(ServiceDesktopTest, ThePrintedRouteFromARootConsolePairsThroughTheServiceAndShowsTheDesktop) {
    auto drawing = XDrawing::open(x_->display());
    ASSERT_TRUE(drawing);
    draw_desktop(*drawing);
    const auto summary = install();
    const auto route = printed_pairing_route(summary);
    ASSERT_EQ(route, (std::vector<std::string>{service_program().string(), "run", "--pair"})) << summary;

    BackgroundChild host(route.front(), std::vector<std::string>(route.begin() + 1, route.end()), environment());
    EXPECT_EQ(host.read_line(), "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).");
    EXPECT_EQ(host.read_line(), fmt::format("The service's own options apply too: --service {} --name Desk --allow-loopback",
                                            signal_.url()));
    EXPECT_EQ(line_starting(host, "service: "), "service: " + signal_.url());
    const auto link = line_starting(host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(link.empty());
    EXPECT_TRUE(fs::exists(cookie_copy()));

    const auto picture_path = temp_.path() / "viewer" / "picture.png";
    const std::vector<std::string> view{"view", "--state", (temp_.path() / "viewer").string(), "--name", "Viewer",
                                        "--loopback", "--viewport", "1280x720", "--out", picture_path.string()};
    const std::map<std::string, std::string> viewer_environment{{"PATH", "/usr/bin:/bin"},
                                                                {"HOME", (temp_.path() / "viewer").string()}};
    auto pairing = view;
    pairing.insert(pairing.end(), {"--link", link});
    BackgroundChild viewer(build_path("corvane-link-peer"), pairing, viewer_environment);
    ASSERT_FALSE(line_starting(host, "Viewer wants to pair.").empty());
    EXPECT_EQ(host.read_line(), "Allow it to control this PC? [y/N] ");
    ASSERT_TRUE(host.write_line("y"));
    ASSERT_EQ(viewer.wait_for_exit(120s), 0);
    expect_the_desktop(picture_path);

    host.signal(SIGINT);
    EXPECT_EQ(line_starting(host, "The Corvane service "), "The Corvane service is running again.");
    EXPECT_EQ(host.wait_for_exit(), 0);
    // The copy is the service's own again, made anew for its host.
    ASSERT_TRUE(eventually([&] {
        const auto state = ask_host(R"({"t":"state"})");
        return state.is_object() && state["state"].value("as_service", false);
    })) << log();
    EXPECT_TRUE(eventually([&] { return fs::exists(cookie_copy()); }));

    fs::remove(picture_path);
    BackgroundChild again(build_path("corvane-link-peer"), view, viewer_environment);
    ASSERT_EQ(again.wait_for_exit(120s), 0) << log();
    expect_the_desktop(picture_path);
}

// The system's copy of a session's cookie is the root's alone and lives only as long as the
// service's host shows that session: it goes when the session ends, and whatever a service that
// was killed left (that copy, its host's pipe, its output) goes with the uninstall.
TEST_F(ServiceDesktopTest, NothingOfTheDesktopsCookieOutlivesItsSessionOrTheService) {
    const auto before = tree();
    install();
    ASSERT_TRUE(eventually([&] { return fs::exists(cookie_copy()); })) << log();
    EXPECT_EQ(read_text(cookie_copy()), read_text(x_->auth_file()));
    struct stat facts {};
    ASSERT_EQ(::stat(cookie_copy().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, 0u);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);

    sign_out();
    EXPECT_TRUE(eventually([&] { return !fs::exists(cookie_copy()); })) << log();
    EXPECT_TRUE(eventually([&] { return logged("service: removed the copy of session c7's X cookie\n"); })) << log();

    // A new sign-in at the screen: a copy for it, which a killed service cannot remove.
    sign_in();
    ASSERT_TRUE(eventually([&] { return fs::exists(cookie_copy()); })) << log();
    std::optional<ProcessFacts> host_process;
    ASSERT_TRUE(eventually([&] { return (host_process = host()).has_value(); })) << log();
    ASSERT_EQ(::kill(host_process->parent, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !host(); }));
    EXPECT_TRUE(fs::exists(cookie_copy()));

    const auto removed = run_child(corvane_program(), {"uninstall"}, environment());
    ASSERT_EQ(removed.exit_code, 0) << removed.output();
    EXPECT_EQ(tree(), before);
}

// The pairing window the window's controller and the tray start with an administrator's
// rights: an elevated copy of the installed program, which polkit's action (written by the
// install) lets onto the desktop that asked. Without the action, pkexec clears the desktop: the
// copy cannot open its window, and the one who asked hears of it.
TEST_F(ServiceDesktopTest, TheElevatedPairingWindowOpensOnTheDesktopThatAskedForIt) {
    install();
    const auto action = root() / "usr/share/polkit-1/actions/org.corvane.pkexec.run-corvane.policy";
    const auto policy = read_text(action);
    EXPECT_NE(policy.find(fmt::format("<annotate key=\"org.freedesktop.policykit.exec.path\">{}</annotate>",
                                      service_program().string())),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"), std::string::npos)
        << policy;
    EXPECT_EQ(fs::status(action).permissions(), fs::perms(0644));

    // As the person at the desktop asks: DISPLAY and the cookie in the asking program's
    // environment, the prompt answered by the simulated pkexec, which runs the copy as root.
    environment_.set("DISPLAY", x_->display());
    environment_.set("CORVANE_TEST_ELEVATE", "run");
    const std::vector<std::string> words{"tray", "--pairing", "--pipe", "CorvaneHost"};
    const auto elevator = platform::system_elevator();
    const auto opened = elevator->run_elevated(service_program(), words, false);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    EXPECT_TRUE(std::holds_alternative<platform::elevated_outcome::Started>(*opened));
    auto drawing = XDrawing::open(x_->display());
    ASSERT_TRUE(drawing);
    EXPECT_TRUE(eventually([&] { return drawing->find_window("Corvane Host: pairing").has_value(); })) << log();

    fs::remove(action);
    const auto refused = elevator->run_elevated(service_program(), words, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "it ended at its start with exit code 1");

    // The copy not waited for leaves no zombie once it ends.
    const auto copies = processes_running(service_program());
    for (const int pid : copies) {
        const auto facts = process_facts(pid);
        if (facts && facts->parent == ::getpid()) ::kill(pid, SIGKILL);
    }
    for (const int pid : copies) EXPECT_TRUE(eventually([&] { return collected(pid, ::getpid()); }));
}

}  // namespace
}  // namespace corvane::test

// `corvane run` hosting for real, each part its own process: the host (as an unprivileged user,
// which makes a per-user host, or as root, the service's account here: the service's host with
// its --service-pid, else an administrator's), a corvane-signal
// service, a corvane-link-peer client that pairs through the printed link, and pipe_peer on the
// host's control pipe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/silent_host_words.hpp"
#include "support/eventually.hpp"
#include "support/host_pipes.hpp"
#include "support/read_only_mount.hpp"
#include "support/text_files.hpp"
#include "support/window_desktop.hpp"
#include "support/x_tray_manager.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The unprivileged user a per-user host runs as.
constexpr uid_t kNobody = 65534;

const std::string kLaptop(64, 'a');
const std::string kPhone(64, 'b');

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

using test::eventually;

// The window's view of the host on this PC, through the hosting peer: what it shows, asked
// again until it is what the test waits for.
class WindowWatch {
public:
    explicit WindowWatch(const std::map<std::string, std::string>& environment)
        : window_(build_path("tests/hosting_run/hosting_peer"), {}, environment) {}

    // Whether the window came up and watches the host.
    bool started() { return window_.read_line() == "ready" && window_.write_line("watch"); }

    bool sees(const std::function<bool(const nlohmann::json&)>& wanted) {
        return eventually([&] {
            if (!window_.write_line("state")) return false;
            const auto line = line_starting(window_, "state ", 30s);
            if (line.empty()) return false;
            seen_ = nlohmann::json::parse(line.substr(6), nullptr, false);
            return wanted(seen_);
        });
    }

    // What the window showed last.
    const nlohmann::json& seen() const { return seen_; }

    // Since when the window last said the host has not answered.
    std::chrono::system_clock::time_point silent_since() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seen_.value("silent_since", 0)));
    }

private:
    BackgroundChild window_;
    nlohmann::json seen_;
};

class HostRunTest : public ::testing::Test {
protected:
    HostRunTest() {
        // A per-user host's folders belong to its user; root's system root stays root's.
        for (const auto* sub : {"home", "appdata", "local", "state", "client", "client-local"}) {
            fs::create_directories(temp_.path() / sub);
            if (::chown((temp_.path() / sub).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        // The per-user host starts itself again from its own path on a restart, so the program
        // must sit where that user can reach it: a build folder inside a private folder cannot.
        std::error_code linked;
        fs::create_hard_link(corvane_program(), user_program(), linked);
        if (linked) fs::copy_file(corvane_program(), user_program());
    }

    fs::path user_program() const { return temp_.path() / "corvane"; }

    std::map<std::string, std::string> environment(std::string_view local = "local") const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"NO_COLOR", "1"},
        };
    }

    fs::path state() const { return temp_.path() / "state"; }
    fs::path log_file() const { return temp_.path() / "state" / "run.log"; }
    std::string log() const { return read_text(log_file()); }
    bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }

    std::vector<std::string> as_nobody(std::vector<std::string> words) const {
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", user_program().string()};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    // `corvane run` as the unprivileged user: a per-user host.
    std::unique_ptr<BackgroundChild> start_user_host(const std::vector<std::string>& words) const {
        std::vector<std::string> run{"run"};
        run.insert(run.end(), words.begin(), words.end());
        return std::make_unique<BackgroundChild>("/usr/bin/setpriv", as_nobody(run), environment());
    }

    // `corvane run` as root: on the service's identity.
    std::unique_ptr<BackgroundChild> start_root_host(const std::vector<std::string>& words) const {
        std::vector<std::string> run{"run"};
        run.insert(run.end(), words.begin(), words.end());
        return std::make_unique<BackgroundChild>(corvane_program(), run, root_environment());
    }

    // Root's own keys for its identities, apart from the unprivileged user's.
    std::map<std::string, std::string> root_environment() const { return environment("root-local"); }

    // One command over the machine's pipe, from root: "reply ..." or "error ...".
    std::string root_pipe_command(const std::string& request) const {
        return run_child(build_path("tests/pipe_peer/pipe_peer"), {"send", "CorvaneHost", request}, root_environment()).out;
    }

    // What a second host on the service's identity hears while another holds it.
    std::string second_host_refusal() const {
        return fmt::format(
            "Error: another Corvane host is running on this PC's identity already (the service's, or one an "
            "administrator started)\n\nCaused by:\n    0: {}/root/run/corvane/CorvaneHost-identity.mutex is held by another "
            "process\n    1: Resource temporarily unavailable (os error 11)\n",
            temp_.path().string());
    }

    // The per-user host's control pipe, once it listens: the socket's name in its run folder.
    std::string user_pipe_name() const { return test::user_pipe_name(temp_.path() / "local"); }

    // One command over the pipe from a process of the host's user: "reply ..." or "error ...".
    // The host ends every connection within 3 s; an answer that has not come in 30 s is a
    // failure of its own, with the host's log, rather than a test that waits for ever.
    std::string pipe_command(const std::string& pipe, const std::string& request) const {
        BackgroundChild peer(build_path("tests/pipe_peer/pipe_peer"),
                             {"--user", "65534", "--groups", "65534", "send", pipe, request}, environment());
        auto line = peer.read_line(30s);
        if (line.empty()) ADD_FAILURE() << "no answer over the pipe to " << request << "\n" << log();
        return line;
    }

    TempFolder temp_;
    SignalService service_;
};

// The start lines, the link with its QR code and picture, a client that pairs by the link, the
// console's "y", the device in paired.json, and the end on SIGTERM.
TEST_F(HostRunTest, AClientPairsByThePrintedLinkAndTheConsoleApproves) {
    auto host = start_user_host({"--state", state().string(), "--service", service_.url(), "--name", "E2E host",
                                 "--pair", "--allow-loopback", "--log-file", log_file().string(), "--exit-after", "120"});
    const auto first = host->read_line();
    ASSERT_TRUE(first.starts_with("Corvane host on E2E host (")) << first;
    EXPECT_EQ(first.size(), std::string("Corvane host on E2E host (01234567)").size()) << first;
    EXPECT_EQ(host->read_line(), "service: " + service_.url());
    EXPECT_EQ(host->read_line(), "source: Display, input: inject, paired devices: 0");
    EXPECT_EQ(host->read_line(), "");
    EXPECT_EQ(host->read_line(), "Pairing link (10 minutes, one device):");
    const auto link = host->read_line();
    ASSERT_TRUE(link.starts_with("corvane://pair?v=1&host=")) << link;
    EXPECT_EQ(host->read_line(), "");
    // The code in half blocks: blank rows of the quiet zone, the finders' top edges below them.
    std::vector<std::string> rows;
    for (auto row = host->read_line(); !row.starts_with("The same code as a picture: "); row = host->read_line()) {
        ASSERT_FALSE(row.empty()) << "the print-out ended early";
        rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 19u);
    EXPECT_EQ(rows[0].find_first_not_of(' '), std::string::npos);
    EXPECT_TRUE(rows[2].starts_with("    \u2588\u2580\u2580\u2580\u2580\u2580\u2588")) << rows[2];
    EXPECT_EQ(read_text(state() / "pairing-qr.png").substr(0, 8), "\x89PNG\r\n\x1a\n");

    // The client pairs through the link; the host asks its console, which says yes.
    BackgroundChild client(build_path("corvane-link-peer"),
                           {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name",
                            "E2E client", "--loopback", "--send", R"({"t":"ping","b":{"id":1,"clientTime":5}})"},
                           environment("client-local"));
    const auto compare = line_starting(client, "pairing with E2E host: compare the code ");
    ASSERT_FALSE(compare.empty());
    const auto code = compare.substr(compare.size() - 6);
    EXPECT_EQ(line_starting(*host, "E2E client wants to pair."),
              "E2E client wants to pair. It should be showing the code " + code + ".");
    EXPECT_EQ(host->read_line(), "Allow it to control this PC? [y/N] ");
    ASSERT_TRUE(host->write_line("y"));
    EXPECT_EQ(line_starting(*host, "Paired with "), "Paired with E2E client.");
    EXPECT_EQ(line_starting(client, "connected to "), "connected to E2E host over the relay");
    // The host session answers the client's ping.
    const auto answer = line_starting(client, "host says: ");
    EXPECT_TRUE(answer.starts_with(R"(host says: {"b":{"clientTime":5,"hostTime":)")) << answer;
    EXPECT_TRUE(answer.ends_with(R"("id":1},"t":"pong"})")) << answer;
    EXPECT_EQ(client.wait_for_exit(), 0);

    const auto paired = read_text(state() / "paired.json");
    EXPECT_NE(paired.find("\"name\": \"E2E client\""), std::string::npos) << paired;
    EXPECT_NE(paired.find("\"paired_at\": "), std::string::npos) << paired;
    EXPECT_TRUE(eventually([&] { return logged("INFO corvane::session: session: ended"); })) << log();
    EXPECT_TRUE(logged("INFO corvane: E2E client asks to pair"));

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
    EXPECT_TRUE(logged("INFO vererav::host: host stopped")) << log();
}

// One current session: a second device's session replaces the first with its bye, and SIGTERM
// says goodbye to the current one before the link host closes.
TEST_F(HostRunTest, ANewSessionReplacesTheCurrentOneAndTheEndSaysGoodbye) {
    auto host = start_user_host({"--state", state().string(), "--service", service_.url(), "--name", "E2E host",
                                 "--auto-approve-pairing", "--allow-loopback", "--log-file", log_file().string(),
                                 "--exit-after", "120"});
    const auto first_link = line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(first_link.empty());
    const auto client = [&](std::string_view name, std::string_view link) {
        return std::make_unique<BackgroundChild>(
            build_path("corvane-link-peer"),
            std::vector<std::string>{"client", "--state", (temp_.path() / name).string(), "--link", std::string(link),
                                     "--name", std::string(name), "--loopback", "--hold"},
            environment(std::string(name) + "-local"));
    };
    auto first = client("first", first_link);
    EXPECT_EQ(line_starting(*first, "connected to "), "connected to E2E host over the relay");
    ASSERT_TRUE(eventually([&] { return logged("INFO corvane::session: session: first connected"); })) << log();

    // A second device pairs through a new pairing window, opened over the pipe.
    const auto pipe = user_pipe_name();
    ASSERT_TRUE(pipe_command(pipe, R"({"t":"begin_pairing"})").starts_with("reply "));
    const auto state_reply = pipe_command(pipe, R"({"t":"state"})");
    const auto at = state_reply.find("corvane://pair?");
    ASSERT_NE(at, std::string::npos) << state_reply;
    const auto second_link = state_reply.substr(at, state_reply.find('"', at) - at);
    auto second = client("second", second_link);
    EXPECT_EQ(line_starting(*second, "connected to "), "connected to E2E host over the relay");

    EXPECT_EQ(line_starting(*first, "host says: "),
              R"(host says: {"b":{"reason":"replaced by a new session"},"t":"bye"})");
    EXPECT_TRUE(line_starting(*first, "session ended: ").starts_with("session ended: "));
    EXPECT_TRUE(logged("INFO corvane: replacing the session of first: no stream")) << log();

    host->signal(SIGTERM);
    EXPECT_EQ(line_starting(*second, "host says: "),
              R"(host says: {"b":{"reason":"the host is shutting down"},"t":"bye"})")
        << log();
    EXPECT_TRUE(line_starting(*second, "session ended: ").starts_with("session ended: "));
    EXPECT_EQ(host->wait_for_exit(), 0);
    EXPECT_TRUE(logged("INFO vererav::host: host stopped")) << log();
}

// A per-user host's tray ends with its host, and the host collects a tray that ended before
// it: no zombie stays under the host, and the child starts with nothing of the host's open.
TEST_F(HostRunTest, TheHostCollectsItsTrayAndGivesItNothingOfItsOwn) {
    std::string why;
    auto x = Xvfb::start({.width = 800, .height = 600}, why);
    if (!x) GTEST_SKIP() << why;
    auto variables = environment();
    variables["DISPLAY"] = x->display();
    auto host = std::make_unique<BackgroundChild>(
        "/usr/bin/setpriv",
        as_nobody({"run", "--state", state().string(), "--service", service_.url(), "--tray", "--log-file",
                   log_file().string(), "--exit-after", "120"}),
        variables);
    std::optional<ProcessFacts> tray;
    ASSERT_TRUE(eventually([&] {
        for (const int pid : processes_running(user_program())) {
            auto facts = process_facts(pid);
            if (facts && facts->parent == host->pid() && facts->words.size() > 1 && facts->words[1] == "tray") tray = facts;
        }
        return tray.has_value();
    })) << log();
    EXPECT_EQ(tray->words.back(), std::to_string(host->pid())) << "its --host-pid";
    for (const auto& [number, target] : tray->descriptors) {
        EXPECT_FALSE(target.starts_with(state().string())) << number << " -> " << target;
    }
    ::kill(tray->pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return collected(tray->pid, host->pid()); })) << "a zombie under the host";
}

// The control pipe from another process: the state, Forget, an outside edit of paired.json,
// Restart (which starts the host again with the same words) and Quit.
TEST_F(HostRunTest, TheControlPipeSteersTheRunningHost) {
    replace_text(state() / "paired.json",
               R"([{"device_id": ")" + kLaptop + R"(", "name": "Laptop", "paired_at": 1700000000}])");
    auto host = start_user_host({"--state", state().string(), "--service", service_.url(), "--name", "Piped host",
                                 "--log-file", log_file().string(), "--exit-after", "120"});
    host->read_line();
    host->read_line();
    // One paired device: no pairing link at start.
    EXPECT_EQ(host->read_line(), "source: Display, input: inject, paired devices: 1");
    const auto pipe = user_pipe_name();
    ASSERT_FALSE(pipe.empty());

    const auto state_reply = pipe_command(pipe, R"({"t":"state"})");
    EXPECT_NE(state_reply.find(R"("host_name":"Piped host")"), std::string::npos) << state_reply;
    EXPECT_NE(state_reply.find(R"("name":"Laptop")"), std::string::npos) << state_reply;

    EXPECT_TRUE(pipe_command(pipe, R"({"t":"forget","device_id":")" + kLaptop + R"("})").starts_with("reply "));
    ASSERT_TRUE(eventually([&] { return logged("INFO corvane: forgot a paired device from the tray: 0 now"); })) << log();
    EXPECT_EQ(read_text(state() / "paired.json"), "[]");

    replace_text(state() / "paired.json", R"([{"device_id": ")" + kPhone + R"(", "name": "Phone"}])");
    ASSERT_TRUE(eventually([&] { return logged("INFO corvane: the list of paired devices changed: 1 now"); })) << log();
    EXPECT_TRUE(eventually([&] { return pipe_command(pipe, R"({"t":"state"})").find(R"("name":"Phone")") != std::string::npos; }));

    // Restart: this host ends, and the program starts again with the same words.
    EXPECT_TRUE(pipe_command(pipe, R"({"t":"restart"})").starts_with("reply "));
    EXPECT_EQ(host->wait_for_exit(), 0);
    EXPECT_TRUE(logged("INFO corvane: asked to start again from the tray, after an update"));
    ASSERT_TRUE(eventually([&] {
        const auto again = pipe_command(pipe, R"({"t":"state"})");
        return again.find(R"("host_name":"Piped host")") != std::string::npos;
    })) << log();

    // Quit ends the new one.
    EXPECT_TRUE(pipe_command(pipe, R"({"t":"quit"})").starts_with("reply "));
    EXPECT_TRUE(eventually([&] { return logged("INFO corvane: asked to end from the tray"); })) << log();
    EXPECT_TRUE(eventually([&] { return pipe_command(pipe, R"({"t":"state"})").starts_with("error "); }));
}

// Root's host whose state folder turns read-only after its start (a read-only mount over it, as a
// disk that came back read-only), with two devices paired one after the other: the pipe lists
// both, each marked as not saved, and so does root's `devices`; `forget` has the host drop one.
TEST_F(HostRunTest, TwoPairingsAHostCannotSaveAreBothListedAndMarked) {
    const auto folder = temp_.path() / "root-state";
    const auto root_log = temp_.path() / "root-run.log";
    auto host = start_root_host({"--state", folder.string(), "--service", service_.url(), "--name", "Read-only host",
                                 "--auto-approve-pairing", "--allow-loopback", "--log-file", root_log.string(),
                                 "--exit-after", "120"});
    const auto first_link = line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(first_link.empty()) << read_text(root_log);
    const ReadOnlyMount read_only(folder);
    if (!read_only.ok()) GTEST_SKIP() << read_only.why();
    const auto client = [&](std::string_view name, std::string_view folder_name, std::string_view link) {
        return std::make_unique<BackgroundChild>(
            build_path("corvane-link-peer"),
            std::vector<std::string>{"client", "--state", (temp_.path() / folder_name).string(), "--link",
                                     std::string(link), "--name", std::string(name), "--loopback", "--hold"},
            environment(std::string(folder_name) + "-local"));
    };
    const auto root_pipe_command = [&](const std::string& pipe, const std::string& request) {
        BackgroundChild peer(build_path("tests/pipe_peer/pipe_peer"), {"send", pipe, request}, root_environment());
        return peer.read_line(30s);
    };
    const auto not_saved = [](std::string_view name) {
        return std::string(name) + " stays paired only until this host ends: could not save the paired devices: ";
    };

    auto alpha = client("Alpha phone", "alpha", first_link);
    EXPECT_EQ(line_starting(*alpha, "connected to "), "connected to Read-only host over the relay");
    EXPECT_EQ(line_starting(*host, "Paired with "), "Paired with Alpha phone.");
    const auto told = line_starting(*host, "Alpha phone stays paired");
    EXPECT_TRUE(told.starts_with(not_saved("Alpha phone"))) << told;
    EXPECT_NE(told.find("Read-only file system"), std::string::npos) << told;

    // A second device pairs through a pairing window opened over the pipe.
    const auto pipe = test::user_pipe_name(temp_.path() / "root-local");
    ASSERT_FALSE(pipe.empty());
    ASSERT_TRUE(root_pipe_command(pipe, R"({"t":"begin_pairing"})").starts_with("reply "));
    const auto opened = root_pipe_command(pipe, R"({"t":"state"})");
    const auto at = opened.find("corvane://pair?");
    ASSERT_NE(at, std::string::npos) << opened;
    auto bravo = client("Bravo tablet", "bravo", opened.substr(at, opened.find('"', at) - at));
    EXPECT_EQ(line_starting(*bravo, "connected to "), "connected to Read-only host over the relay");
    EXPECT_EQ(line_starting(*host, "Paired with "), "Paired with Bravo tablet.");

    // The pipe's state: both, each with its own mark.
    const auto reply = root_pipe_command(pipe, R"({"t":"state"})");
    ASSERT_TRUE(reply.starts_with("reply ")) << reply;
    const auto state = nlohmann::json::parse(reply.substr(6))["state"];
    ASSERT_EQ(state["paired"].size(), 2u) << reply;
    EXPECT_EQ(state["paired"][0]["name"], "Alpha phone");
    EXPECT_EQ(state["paired"][1]["name"], "Bravo tablet");
    for (const auto& device : state["paired"]) {
        const auto note = device.value("not_saved", std::string());
        EXPECT_TRUE(note.starts_with(not_saved(device["name"].get<std::string>()))) << reply;
        EXPECT_NE(note.find("Read-only file system"), std::string::npos) << note;
    }
    EXPECT_TRUE(state.value("paired_problem", std::string())
                    .starts_with("Alpha phone and Bravo tablet stay paired only until this host ends"))
        << reply;
    EXPECT_FALSE(fs::exists(folder / "paired.json"));

    // Root's `devices` lists both with their notes, line by line.
    const auto devices = run_child(corvane_program(), {"devices", "--state", folder.string()}, root_environment());
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < devices.out.size();) {
        const auto end = devices.out.find('\n', from);
        lines.push_back(devices.out.substr(from, end - from));
        from = end == std::string::npos ? devices.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << devices.out;
    EXPECT_TRUE(lines[0].ends_with("  Alpha phone")) << devices.out;
    EXPECT_EQ(lines[1], "  " + state["paired"][0]["not_saved"].get<std::string>());
    EXPECT_TRUE(lines[2].ends_with("  Bravo tablet")) << devices.out;
    EXPECT_EQ(lines[3], "  " + state["paired"][1]["not_saved"].get<std::string>());

    // `forget` of a device held only in memory: the host drops it, and nothing is written.
    const auto forget = run_child(corvane_program(), {"forget", "Alpha phone", "--state", folder.string()}, root_environment());
    EXPECT_EQ(forget.exit_code, 0) << forget.err;
    EXPECT_EQ(forget.out, "Forgot Alpha phone: the running host held it only in memory and has dropped it.\n");
    const auto after = run_child(corvane_program(), {"devices", "--state", folder.string()}, root_environment());
    EXPECT_TRUE(after.out.find("Alpha phone") == std::string::npos &&
                after.out.find("  Bravo tablet\n  Bravo tablet stays") != std::string::npos)
        << after.out;

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
}

// Root's host that holds a saved device and one it could not save (its state folder read-only) is
// stopped, as a hung host is: it runs and holds its pipe, and answers nothing. Root's `devices`,
// `forget` and `privacy`, a tray of that host and the window's controller say that it did not
// answer and since when, not that no host runs or that nothing is paired; `devices` lists the saved
// file's device with that said, and the commands end with an error. After SIGCONT each sees the
// host again. The answer limit is cut short so that the silence shows within a second.
TEST_F(HostRunTest, AStoppedHostIsToldAsOneThatDoesNotAnswerAndComesBack) {
    const auto folder = temp_.path() / "root-state";
    const auto root_log = temp_.path() / "root-run.log";
    auto host = start_root_host({"--state", folder.string(), "--service", service_.url(), "--name", "Stopped host",
                                 "--auto-approve-pairing", "--allow-loopback", "--log-file", root_log.string(),
                                 "--exit-after", "300"});
    const auto first_link = line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(first_link.empty()) << read_text(root_log);
    const auto client = [&](std::string_view name, std::string_view folder_name, std::string_view link) {
        return std::make_unique<BackgroundChild>(
            build_path("corvane-link-peer"),
            std::vector<std::string>{"client", "--state", (temp_.path() / folder_name).string(), "--link",
                                     std::string(link), "--name", std::string(name), "--loopback", "--hold"},
            environment(std::string(folder_name) + "-local"));
    };
    auto saved = client("Saved laptop", "saved", first_link);
    EXPECT_EQ(line_starting(*host, "Paired with "), "Paired with Saved laptop.");
    ASSERT_TRUE(eventually([&] { return read_text(folder / "paired.json").find("Saved laptop") != std::string::npos; }));

    std::optional<ReadOnlyMount> read_only(folder);
    if (!read_only->ok()) GTEST_SKIP() << read_only->why();
    const auto pipe = test::user_pipe_name(temp_.path() / "root-local");
    ASSERT_FALSE(pipe.empty());
    const auto root_pipe_command = [&](const std::string& request) {
        BackgroundChild peer(build_path("tests/pipe_peer/pipe_peer"), {"send", pipe, request}, root_environment());
        return peer.read_line(30s);
    };
    ASSERT_TRUE(root_pipe_command(R"({"t":"begin_pairing"})").starts_with("reply "));
    const auto opened = root_pipe_command(R"({"t":"state"})");
    const auto at = opened.find("corvane://pair?");
    ASSERT_NE(at, std::string::npos) << opened;
    auto alpha = client("Alpha phone", "alpha", opened.substr(at, opened.find('"', at) - at));
    EXPECT_EQ(line_starting(*host, "Paired with "), "Paired with Alpha phone.");
    EXPECT_FALSE(line_starting(*host, "Alpha phone stays paired").empty());

    // What is asked of it waits half a second for an answer.
    auto asking = root_environment();
    asking.emplace("CORVANE_TEST_ANSWER_LIMIT", "500");
    const auto run = [&](std::vector<std::string> words) {
        words.insert(words.end(), {"--state", folder.string()});
        return run_child(corvane_program(), words, asking);
    };
    // The tray of that host, on a notification area of the test's own, and the window's controller.
    std::string why;
    auto x = Xvfb::start({.width = 640, .height = 480}, why);
    if (!x) GTEST_SKIP() << why;
    auto tray_manager = XTrayManager::start(x->display(), why);
    ASSERT_TRUE(tray_manager) << why;
    auto tray_environment = asking;
    tray_environment.emplace("DISPLAY", x->display());
    BackgroundChild tray(corvane_program(), {"tray", "--pipe", pipe}, tray_environment);
    const auto icon = tray_manager->wait_for_icon();
    ASSERT_TRUE(icon);
    // The tooltip of a host that answers: its session's device, or whether the service takes it.
    const auto answers = [&] {
        const auto tooltip = tray_manager->name(*icon);
        return tooltip.starts_with("Corvane Host: ") && tooltip.find("not running") == std::string::npos &&
               tooltip.find("answered") == std::string::npos;
    };
    ASSERT_TRUE(eventually(answers)) << tray_manager->name(*icon);
    auto window_environment = asking;
    window_environment.emplace("CORVANE_HOST_PIPE", pipe);
    window_environment.emplace("CORVANE_TEST_NO_SERVICE", "1");
    WindowWatch window(window_environment);
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.sees([](const nlohmann::json& state) { return state["status"].is_object(); })) << window.seen().dump();

    host->signal(SIGSTOP);
    const auto stopped_at = std::chrono::system_clock::now();
    constexpr std::string_view kSilent = "the Corvane host here has not answered since ";
    constexpr std::string_view kAdvice = "if it stays so, end its process and start it again";
    // Asked a second later, each names the moment the host last could answer, not when it asked.
    std::this_thread::sleep_for(1200ms);

    // `devices`: the saved file's device, said to be only that, and an error.
    const auto devices = run({"devices"});
    EXPECT_EQ(devices.exit_code, 1) << devices.output();
    EXPECT_TRUE(devices.out.starts_with("The Corvane host here has not answered since ")) << devices.out;
    EXPECT_NE(devices.out.find(": it runs and holds its pipe, but may be stopped or hung. Saved in " +
                               (folder / "paired.json").string() + ", and so listed without any it holds unsaved:\n"),
              std::string::npos)
        << devices.out;
    EXPECT_TRUE(devices.out.ends_with("  Saved laptop\n")) << devices.out;
    EXPECT_EQ(devices.out.find("No paired devices"), std::string::npos) << devices.out;
    EXPECT_TRUE(devices.err.starts_with("Error: could not ask the host for the devices it holds unsaved: " +
                                        std::string(kSilent)))
        << devices.err;
    EXPECT_NE(devices.err.find(std::string(kAdvice) + "\n\nCaused by:\n"), std::string::npos) << devices.err;
    EXPECT_NE(devices.err.find("the Corvane host did not answer: it may be stopped or hung"), std::string::npos)
        << devices.err;

    // `forget` of the device held only in memory: it cannot say that no device is called so.
    const auto forget = run({"forget", "Alpha phone"});
    EXPECT_EQ(forget.exit_code, 1) << forget.output();
    EXPECT_EQ(forget.out, "");
    EXPECT_TRUE(forget.err.starts_with("Error: could not ask the host whether it holds Alpha phone: " + std::string(kSilent)))
        << forget.err;
    EXPECT_EQ(forget.err.find("no paired device is called"), std::string::npos) << forget.err;

    // `privacy`: no word of a host that is not running.
    const auto privacy = run({"privacy"});
    EXPECT_EQ(privacy.exit_code, 1) << privacy.output();
    EXPECT_TRUE(privacy.err.starts_with("Error: " + std::string(kSilent))) << privacy.err;
    EXPECT_NE(privacy.err.find(std::string(kAdvice) + "\n"), std::string::npos) << privacy.err;
    EXPECT_EQ(privacy.err.find("no host is running here"), std::string::npos) << privacy.err;

    // One moment in all their words: the host's own, a moment before it was stopped.
    const auto moment = silent_since_named(devices.out);
    ASSERT_TRUE(moment) << devices.out;
    EXPECT_TRUE(names_a_moment_within(*moment, stopped_at - 10s, stopped_at)) << *moment;
    for (const auto* said : {&devices.err, &forget.err, &privacy.err}) EXPECT_EQ(silent_since_named(*said), moment) << *said;

    // The tray and the window name it too.
    EXPECT_TRUE(eventually([&] { return tray_manager->name(*icon).starts_with("Corvane Host: has not answered since "); }))
        << tray_manager->name(*icon);
    EXPECT_EQ(silent_since_named(tray_manager->name(*icon)), moment);
    ASSERT_TRUE(window.sees([](const nlohmann::json& state) { return state["status"] == "NotAnswering"; })) << window.seen().dump();
    EXPECT_EQ(local_time_text(window.silent_since(), std::chrono::system_clock::now()), moment) << window.seen().dump();
    EXPECT_FALSE(window.seen().value("silent_service", true));

    host->signal(SIGCONT);
    EXPECT_TRUE(eventually(answers)) << tray_manager->name(*icon);
    EXPECT_TRUE(window.sees([](const nlohmann::json& state) { return state["status"].is_object(); })) << window.seen().dump();
    const auto listed = run({"devices"});
    EXPECT_EQ(listed.exit_code, 0) << listed.output();
    EXPECT_NE(listed.out.find("  Saved laptop\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  Alpha phone\n  Alpha phone stays paired"), std::string::npos) << listed.out;
    EXPECT_EQ(run({"privacy"}).exit_code, 0);
    const auto forgot = run({"forget", "Alpha phone"});
    EXPECT_EQ(forgot.exit_code, 0) << forgot.output();
    EXPECT_EQ(forgot.out, "Forgot Alpha phone: the running host held it only in memory and has dropped it.\n");

    // A saved device forgotten while the host is silent leaves the file, and the command says that
    // the host still holds it until it answers; once it does, it lets it go.
    host->signal(SIGSTOP);
    read_only.reset();
    const auto forget_saved = run({"forget", "Saved laptop"});
    EXPECT_EQ(forget_saved.exit_code, 1) << forget_saved.output();
    EXPECT_TRUE(forget_saved.err.starts_with("Error: Saved laptop is no longer in the saved list, but " +
                                             std::string(kSilent)))
        << forget_saved.err;
    EXPECT_NE(forget_saved.err.find(": it drops Saved laptop only once it answers again; " + std::string(kAdvice)),
              std::string::npos)
        << forget_saved.err;
    EXPECT_EQ(read_text(folder / "paired.json").find("Saved laptop"), std::string::npos);
    host->signal(SIGCONT);
    EXPECT_TRUE(eventually([&] {
        const auto state = root_pipe_command(R"({"t":"state"})");
        return state.starts_with("reply ") && state.find("Saved laptop") == std::string::npos;
    }));

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
}

// Root's own host, started by hand where no service is installed, holds the machine's pipe as
// the service's host would. Stopped, it is told as one that nothing starts again: `devices`,
// `forget`, `privacy`, a tray on that pipe and the window all advise ending it and starting it
// again, and all name one moment, the host's own mark of when it last could answer, however far
// apart they ask.
TEST_F(HostRunTest, RootsOwnHostOnTheMachinesPipeIsToldAsOneNoServiceStartsAgain) {
    auto host = start_root_host({"--service", service_.url()});
    ASSERT_TRUE(host->read_line().starts_with("Corvane host on "));
    ASSERT_TRUE(eventually([&] { return root_pipe_command(R"({"t":"state"})").starts_with("reply "); }));
    auto asking = root_environment();
    asking.emplace("CORVANE_TEST_ANSWER_LIMIT", "500");
    const auto run = [&](const std::vector<std::string>& words) { return run_child(corvane_program(), words, asking); };
    // The test's system root has no service: no unit, no manager's record.
    ASSERT_FALSE(fs::exists(temp_.path() / "root" / "etc" / "systemd" / "system" / "CorvaneHost.service"));

    std::string why;
    auto x = Xvfb::start({.width = 640, .height = 480}, why);
    if (!x) GTEST_SKIP() << why;
    auto tray_manager = XTrayManager::start(x->display(), why);
    ASSERT_TRUE(tray_manager) << why;
    auto tray_environment = asking;
    tray_environment.emplace("DISPLAY", x->display());
    BackgroundChild tray(corvane_program(), {"tray", "--pipe", "CorvaneHost"}, tray_environment);
    const auto icon = tray_manager->wait_for_icon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(eventually([&] { return tray_manager->name(*icon) == "Corvane Host: not connected to the service" ||
                                        tray_manager->name(*icon) == "Corvane Host: connected to the service"; }))
        << tray_manager->name(*icon);
    // The window finds the host on the machine's pipe, as it does where its user has none.
    WindowWatch window(asking);
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.sees([](const nlohmann::json& state) { return state["status"].is_object(); })) << window.seen().dump();

    host->signal(SIGSTOP);
    const auto stopped_at = std::chrono::system_clock::now();
    std::this_thread::sleep_for(1200ms);
    constexpr std::string_view kAdvice = "if it stays so, end its process and start it again";
    const auto devices = run({"devices"});
    EXPECT_EQ(devices.exit_code, 1) << devices.output();
    EXPECT_TRUE(devices.out.starts_with("The Corvane host here has not answered since ")) << devices.out;
    EXPECT_NE(devices.err.find(kAdvice), std::string::npos) << devices.err;
    EXPECT_EQ(devices.err.find("the service starts it again"), std::string::npos) << devices.err;
    const auto moment = silent_since_named(devices.out);
    ASSERT_TRUE(moment) << devices.out;
    EXPECT_TRUE(names_a_moment_within(*moment, stopped_at - 10s, stopped_at)) << *moment;

    // Asked a second later, the same moment and the same advice.
    std::this_thread::sleep_for(1s);
    const auto forget = run({"forget", "Laptop"});
    EXPECT_EQ(forget.exit_code, 1) << forget.output();
    EXPECT_TRUE(forget.err.starts_with("Error: could not ask the host whether it holds Laptop: the Corvane host here has "
                                       "not answered since "))
        << forget.err;
    const auto privacy = run({"privacy"});
    EXPECT_EQ(privacy.exit_code, 1) << privacy.output();
    EXPECT_TRUE(privacy.err.starts_with("Error: the Corvane host here has not answered since ")) << privacy.err;
    for (const auto* said : {&devices.err, &forget.err, &privacy.err}) {
        EXPECT_EQ(silent_since_named(*said), moment) << *said;
        EXPECT_NE(said->find(std::string(kAdvice) + "\n"), std::string::npos) << *said;
    }

    EXPECT_TRUE(eventually([&] { return tray_manager->name(*icon).starts_with("Corvane Host: has not answered since "); }))
        << tray_manager->name(*icon);
    EXPECT_EQ(silent_since_named(tray_manager->name(*icon)), moment);
    ASSERT_TRUE(window.sees([](const nlohmann::json& state) { return state["status"] == "NotAnswering"; })) << window.seen().dump();
    EXPECT_EQ(local_time_text(window.silent_since(), std::chrono::system_clock::now()), moment) << window.seen().dump();
    EXPECT_FALSE(window.seen().value("silent_service", true)) << "no service started this host";

    host->signal(SIGCONT);
    EXPECT_TRUE(window.sees([](const nlohmann::json& state) { return state["status"].is_object(); })) << window.seen().dump();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
}

// The service's host uses the service's identity: a second host on it fails on host.lock until
// the first has ended.
TEST_F(HostRunTest, ASecondHostOnTheServicesIdentityFailsOnHostLock) {
    auto first = start_root_host({"--service", service_.url(), "--exit-after", "120"});
    ASSERT_TRUE(first->read_line().starts_with("Corvane host on "));
    first->read_line();
    EXPECT_EQ(first->read_line(), "source: Display, input: inject, paired devices: 0");

    const auto second =
        run_child(corvane_program(), {"run", "--service", service_.url(), "--exit-after", "1"}, root_environment());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, second_host_refusal());

    // A service's host (root, given the service's id) with nothing paired asks for the tray in
    // its log, not its console; asked for a pairing link, it says why it prints none.
    BackgroundChild service_process("/bin/sleep", {"600"}, environment());
    const auto service_log =
        run_child(corvane_program(),
                  {"run", "--state", (temp_.path() / "svc").string(), "--service", service_.url(), "--pair",
                   "--service-pid", std::to_string(service_process.pid()), "--exit-after", "0"},
                  root_environment());
    EXPECT_EQ(service_log.exit_code, 0) << service_log.err;
    EXPECT_EQ(service_log.out.find("Pairing link"), std::string::npos) << service_log.out;
    EXPECT_NE(service_log.out.find("\nNo pairing link: this host runs as root, the service's account, with the "
                                   "service's --service-pid, and pairs from its icon by the clock (Show Pairing Code) and "
                                   "the window, not from a console.\nTo pair from this console, start it without "
                                   "--service-pid.\n"),
              std::string::npos)
        << service_log.out;
    EXPECT_NE(service_log.err.find("WARN corvane: no paired devices: pair one from the tray icon (Show Pairing Code), as an "
                                   "administrator"),
              std::string::npos)
        << service_log.err;
    // Root without it is an administrator's own host on that identity: it prints its link.
    const auto administrators = run_child(corvane_program(), {"run", "--state", (temp_.path() / "svc").string(),
                                                              "--service", service_.url(), "--pair", "--exit-after", "0"},
                                          root_environment());
    EXPECT_EQ(administrators.exit_code, 0) << administrators.err;
    EXPECT_NE(administrators.out.find("Pairing link (10 minutes, one device):\n"), std::string::npos) << administrators.out;

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_for_exit(), 0);
    const auto third =
        run_child(corvane_program(), {"run", "--service", service_.url(), "--exit-after", "0"}, root_environment());
    EXPECT_EQ(third.exit_code, 0) << third.err;
}

// Root's host on the service's identity runs while its state folder cannot be written (a disk
// that came back read-only): what keeps a second host off the identity is held in the machine's
// runtime folder. A second host still hears that another one runs; a host that cannot take that
// hold at all hears the real cause, and nothing says that another host runs.
TEST_F(HostRunTest, AHostOnTheServicesIdentityRunsWhileItsStateFolderIsReadOnly) {
    const auto made = run_child(corvane_program(), {"run", "--service", service_.url(), "--exit-after", "0"}, root_environment());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto state = temp_.path() / "root/opt/Corvane/state/host";
    ASSERT_TRUE(fs::exists(state / "identity.bin"));
    const ReadOnlyMount read_only_state(state);
    if (!read_only_state.ok()) GTEST_SKIP() << read_only_state.why();

    auto first = start_root_host({"--service", service_.url(), "--exit-after", "120"});
    ASSERT_TRUE(first->read_line().starts_with("Corvane host on "));
    EXPECT_TRUE(eventually([&] { return root_pipe_command(R"({"t":"state"})").starts_with("reply "); }))
        << root_pipe_command(R"({"t":"state"})");
    const auto second =
        run_child(corvane_program(), {"run", "--service", service_.url(), "--exit-after", "1"}, root_environment());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, second_host_refusal());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_for_exit(), 0);

    // The runtime folder read-only too: no host can make sure that it is alone, and says so.
    fs::remove_all(temp_.path() / "root/run");
    fs::create_directories(temp_.path() / "root/run");
    const ReadOnlyMount read_only_run(temp_.path() / "root/run");
    ASSERT_TRUE(read_only_run.ok()) << read_only_run.why();
    const auto alone = run_child(corvane_program(), {"run", "--service", service_.url(), "--exit-after", "1"}, root_environment());
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_TRUE(alone.err.starts_with("Error: could not make sure that no other Corvane host runs on this PC's identity\n"))
        << alone.err;
    EXPECT_NE(alone.err.find("Read-only file system"), std::string::npos) << alone.err;
    EXPECT_EQ(alone.err.find("another Corvane host"), std::string::npos) << alone.err;
}

// A host the service started ends with code 1 as soon as the service's process is gone.
TEST_F(HostRunTest, TheServicesEndEndsItsHost) {
    BackgroundChild service_process("/bin/sleep", {"600"}, environment());
    auto host = start_root_host({"--state", (temp_.path() / "svc").string(), "--service", service_.url(),
                                 "--service-pid", std::to_string(service_process.pid()), "--log-file",
                                 (temp_.path() / "svc.log").string()});
    ASSERT_TRUE(host->read_line().starts_with("Corvane host on "));
    EXPECT_FALSE(host->wait_for_exit(200ms));
    service_process.signal(SIGKILL);
    EXPECT_EQ(host->wait_for_exit(), 1);
    EXPECT_NE(read_text(temp_.path() / "svc.log").find("WARN corvane::service: the service that started this host is gone: ending"),
              std::string::npos);

    const auto bad = run_child(corvane_program(), {"run", "--state", (temp_.path() / "svc").string(), "--service-pid", "12ab"},
                               root_environment());
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("Error: --service-pid takes a process id\n\nCaused by:\n    ")) << bad.err;
    // A per-user host ignores the word.
    const auto ignored = run_child("/usr/bin/setpriv",
                                   as_nobody({"run", "--state", state().string(), "--service", service_.url(),
                                              "--service-pid", "12ab", "--exit-after", "0"}),
                                   environment());
    EXPECT_EQ(ignored.exit_code, 0) << ignored.err;
}

// The privacy choices of settings.json in a running host: the session count, the covers this PC
// cannot make (not offered to the client, said once), a viewer that sends no input ended after
// the idle limit with its bye, and the lock 1.5 s after that end, which this X display cannot do:
// a warning, and the problem in the pipe's state.
TEST_F(HostRunTest, PrivacyChoicesShapeASessionAndItsEnd) {
    replace_text(state() / "settings.json", R"({"cover_screens": true, "lock_when_ended": true, "idle_minutes": 1})");
    auto host = start_user_host({"--state", state().string(), "--service", service_.url(), "--name", "Private host",
                                 "--source", "test-pattern", "--auto-approve-pairing", "--allow-loopback", "--log-file",
                                 log_file().string(), "--exit-after", "240"});
    const auto link = line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(link.empty());
    EXPECT_TRUE(logged("INFO corvane::privacy: privacy: screens covered while connected, locked when a session ends, "
                       "sessions ended after 1 idle minutes"))
        << log();

    BackgroundChild viewer(build_path("corvane-link-peer"),
                           {"view", "--state", (temp_.path() / "client").string(), "--link", link, "--name", "Viewer",
                            "--loopback", "--viewport", "320x180", "--feature", "privacyScreen", "--stay-ms", "180000"},
                           environment("client-local"));
    // Covers are not offered: this PC cannot keep them out of the picture it sends.
    const auto features = line_starting(viewer, "features: ");
    ASSERT_FALSE(features.empty());
    EXPECT_EQ(features.find("privacyScreen"), std::string::npos) << features;
    EXPECT_TRUE(line_starting(viewer, "first picture: ").starts_with("first picture: "));
    const auto pipe = user_pipe_name();
    ASSERT_FALSE(pipe.empty());
    EXPECT_FALSE(pipe_command(pipe, R"({"t":"state"})").find("privacy_problem") != std::string::npos);

    // No input for the idle limit: the host says why and ends the session.
    EXPECT_EQ(line_starting(viewer, "host says bye: "), "host says bye: no input for 1 minute");
    EXPECT_TRUE(line_starting(viewer, "session ended: ").starts_with("session ended: "));
    EXPECT_TRUE(logged("INFO corvane::session: session: no input for 1 minute(s): ending it")) << log();

    // The lock follows the end, and fails here with a warning and a problem for the tray.
    ASSERT_TRUE(eventually([&] { return logged("WARN corvane::privacy: privacy: could not lock this PC: "); })) << log();
    const auto state_reply = pipe_command(pipe, R"({"t":"state"})");
    EXPECT_NE(state_reply.find(R"("privacy_problem":"Could not lock this PC at )"), std::string::npos) << state_reply;
    const auto text = log();
    const std::string cannot_cover = "WARN corvane::privacy: privacy: this PC cannot leave a window out of the picture";
    EXPECT_NE(text.find(cannot_cover), std::string::npos) << text;
    EXPECT_EQ(text.find(cannot_cover), text.rfind(cannot_cover)) << "said more than once\n" << text;
    EXPECT_LT(text.find("session: no input for 1 minute(s)"), text.find("privacy: could not lock this PC"));

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
}

// A host told to stream the test pattern gives out nothing of its screen: on a desktop with a
// window of a colour found nowhere else, a client that asks for everything gets no window list,
// no window picture and no display picture, while the display list it asked for stays current.
TEST_F(HostRunTest, ATestPatternHostSendsNoPictureOfItsScreen) {
    std::string why;
    auto x = Xvfb::start({.width = 800, .height = 600}, why);
    if (!x) GTEST_SKIP() << why;
    ASSERT_TRUE(x->set_monitor("MAIN", "800/211x600/159+0+0", why)) << why;
    auto variables = environment();
    variables["DISPLAY"] = x->display();
    const auto window_manager = RunningWindowManager::start(x->display(), variables, why);
    ASSERT_TRUE(window_manager) << why;
    const TestWindow secret(x->display(), {.title = "Secret", .x = 50, .y = 50, .width = 600, .height = 400,
                                           .colour = 0xD01CB4});
    ASSERT_NE(secret.handle(), 0u);

    auto host = std::make_unique<BackgroundChild>(
        "/usr/bin/setpriv",
        as_nobody({"run", "--state", state().string(), "--service", service_.url(), "--name", "Pattern host",
                   "--source", "test-pattern", "--auto-approve-pairing", "--allow-loopback", "--log-file",
                   log_file().string(), "--exit-after", "120"}),
        variables);
    const auto link = line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(link.empty()) << log();
    BackgroundChild client(build_path("corvane-link-peer"),
                           {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name", "Viewer",
                            "--loopback", "--hold"},
                           environment("client-local"));
    ASSERT_EQ(line_starting(client, "connected to "), "connected to Pattern host over the relay") << log();
    // The host's messages, as the client prints them, up to the first of the kind asked for.
    std::vector<nlohmann::json> said;
    const auto next_of_kind = [&](std::string_view kind) -> std::optional<nlohmann::json> {
        for (auto line = line_starting(client, "host says: "); !line.empty(); line = line_starting(client, "host says: ")) {
            said.push_back(nlohmann::json::parse(line.substr(std::string_view("host says: ").size())));
            if (said.back().at("t") == kind) return said.back();
        }
        return std::nullopt;
    };

    ASSERT_TRUE(client.write_line(
        R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"Viewer","viewport":{"width":800,"height":600,"scale":1.0,)"
        R"("layout":"window"},"codecs":["hevc"],"features":["displays","windowList","windowPreviews","windowActions"]}})"));
    const auto welcome = next_of_kind("welcome");
    ASSERT_TRUE(welcome) << log();
    EXPECT_EQ(welcome->at("b").at("features"), nlohmann::json::array({"displays"})) << welcome->dump();
    ASSERT_TRUE(next_of_kind("displays")) << log();

    // Pictures of the window and of every display asked for; the pong says the host took both.
    ASSERT_TRUE(client.write_line(fmt::format(R"({{"t":"previewWindow","b":{{"id":{}}}}})", secret.handle())));
    ASSERT_TRUE(client.write_line(R"({"t":"displayPreviews","b":{"enabled":true,"maxWidth":640,"intervalMs":500}})"));
    ASSERT_TRUE(client.write_line(R"({"t":"ping","b":{"id":7,"clientTime":1}})"));
    ASSERT_TRUE(next_of_kind("pong")) << log();
    // A display plugged in after that: a preview round after the request sends the new list,
    // and the pictures of that round and of the rounds before it would have come first.
    ASSERT_TRUE(x->set_monitor("EXTRA", "200/53x150/40+800+0", why)) << why;
    std::optional<nlohmann::json> extended;
    while (!extended) {
        const auto displays = next_of_kind("displays");
        ASSERT_TRUE(displays) << log();
        if (displays->dump().find(R"("name":"EXTRA")") != std::string::npos) extended = displays;
    }
    std::vector<std::string> kinds;
    for (const auto& message : said) kinds.push_back(message.at("t"));
    for (const std::string picture : {"displayPreview", "windowPreview", "windows"}) {
        EXPECT_EQ(std::ranges::count(kinds, picture), 0) << picture << " among " << fmt::format("{}", kinds);
    }
    EXPECT_TRUE(logged("session: unexpected previewWindow from client")) << log();

    client.write_line(R"({"t":"bye","b":{"reason":"done"}})");
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
}

// Every option is read before anything starts: a refused one leaves no start line, no state
// folder and no identity behind.
TEST_F(HostRunTest, RefusedOptionsFailBeforeAnythingStarts) {
    const auto fresh = temp_.path() / "never-made";
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {{"--exit-after", "-1"},
         "Error: --exit-after takes a number\n\nCaused by:\n    `-1` is no number of seconds from 0 to 4611686018\n"},
        {{"--fps", "nan"}, "Error: --fps takes a number\n\nCaused by:\n    `nan` is not a finite number\n"},
        {{"--source", "screen"}, "Error: --source is display or test-pattern, not screen\n"},
        {{"--service", "ftp://x"}, "Error: the host could not start: invalid: the service URL must be https://host: ftp://x\n"},
    };
    for (const auto& c : cases) {
        // The case's words first: the first occurrence of an option counts.
        std::vector<std::string> words{"run"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.insert(words.end(), {"--state", fresh.string(), "--service", service_.url()});
        const auto refused = run_child("/usr/bin/setpriv", as_nobody(words), environment());
        EXPECT_EQ(refused.exit_code, 1) << c.error;
        EXPECT_EQ(refused.out, "") << c.error;
        EXPECT_EQ(refused.err, c.error);
        EXPECT_FALSE(fs::exists(fresh)) << c.error;
    }

    // --auto-approve-pairing without a state folder of its own: refused before the service's
    // folder or identity is made.
    const auto approve =
        run_child(corvane_program(), {"run", "--service", service_.url(), "--auto-approve-pairing"}, root_environment());
    EXPECT_EQ(approve.exit_code, 1);
    EXPECT_EQ(approve.out, "");
    EXPECT_EQ(approve.err, "Error: --auto-approve-pairing is for tests, with a state folder of their own: give --state DIR\n");
}

}  // namespace
}  // namespace corvane::test

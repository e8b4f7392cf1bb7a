// The window's hosting controller against a real per-user `corvane run` host: the controller
// in a process of its own (hosting_peer, with the program's real services), both as the
// unprivileged user that owns the host, the host meeting a real corvane-signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/eventually.hpp"
#include "support/host_pipes.hpp"
#include "support/read_only_mount.hpp"
#include "support/text_files.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kNobody = 65534;
const std::string kLaptop(64, 'a');
const std::string kPhone(64, 'b');

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

using test::eventually;

std::vector<std::string> device_ids(const json& state) {
    std::vector<std::string> ids;
    for (const auto& device : state["status"]["devices"]) ids.push_back(device["id"]);
    return ids;
}

class HostingRunTest : public ::testing::Test {
protected:
    HostingRunTest() {
        for (const auto* sub : {"home", "appdata", "local", "log", "state"}) {
            fs::create_directories(temp_.path() / sub);
            if (::chown((temp_.path() / sub).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        // Both programs run as that user, who cannot reach into the build folder.
        for (const auto& [from, to] : {std::pair{build_path("corvane"), user_program()},
                                       std::pair{build_path("tests/hosting_run/hosting_peer"), peer_program()}}) {
            std::error_code linked;
            fs::create_hard_link(from, to, linked);
            if (linked) fs::copy_file(from, to);
        }
    }

    fs::path user_program() const { return temp_.path() / "corvane"; }
    fs::path peer_program() const { return temp_.path() / "hosting_peer"; }
    fs::path host_folder() const { return temp_.path() / "appdata" / "Corvane" / "host"; }
    fs::path record() const { return temp_.path() / "log" / "record"; }
    fs::path log_file() const { return temp_.path() / "log" / "run.log"; }
    std::string log() const { return read_text(log_file()); }

    std::map<std::string, std::string> environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / "local").string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"HOSTING_PEER_RECORD", record().string()},
            {"TZ", "UTC"},
            {"LC_ALL", "C"},
            {"NO_COLOR", "1"},
        };
    }

    std::vector<std::string> as_nobody(const fs::path& program, std::vector<std::string> words) const {
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    // A per-user host in the user's own folder, where the controller looks for it.
    std::unique_ptr<BackgroundChild> start_host(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> words{"run",        "--service",         service_.url(), "--name", "Desk host",
                                       "--log-file", log_file().string(), "--exit-after", "120"};
        words.insert(words.end(), extra.begin(), extra.end());
        return std::make_unique<BackgroundChild>("/usr/bin/setpriv", as_nobody(user_program(), words), environment());
    }

    std::unique_ptr<BackgroundChild> start_peer(std::map<std::string, std::string> extra = {}) const {
        auto all = environment();
        all.merge(extra);
        auto peer = std::make_unique<BackgroundChild>("/usr/bin/setpriv", as_nobody(peer_program(), {}), all);
        EXPECT_EQ(peer->read_line(), "ready");
        return peer;
    }

    std::string user_pipe_name() const { return test::user_pipe_name(temp_.path() / "local"); }

    // A host that pairs without a person to approve it, in a state folder of the test's own (so
    // the controller is told the pipe), once it has printed its pairing link.
    std::unique_ptr<BackgroundChild> start_approving_host(std::string& link) const {
        auto host = start_host({"--state", (temp_.path() / "state").string(), "--auto-approve-pairing", "--allow-loopback"});
        link = line_starting(*host, "corvane://pair?v=1&host=");
        return host;
    }

    // A client that pairs with the link under that name (by default "Couch laptop") and stays
    // connected, its own state in the folder of that name.
    std::unique_ptr<BackgroundChild> start_client(const std::string& link, const std::string& name = "Couch laptop",
                                                  const std::string& folder = "client") const {
        auto client_environment = environment();
        client_environment["LOCALAPPDATA"] = (temp_.path() / (folder + "-local")).string();
        return std::make_unique<BackgroundChild>(build_path("corvane-link-peer"),
                                                 std::vector<std::string>{"client", "--state", (temp_.path() / folder).string(),
                                                                          "--link", link, "--name", name, "--loopback", "--hold"},
                                                 client_environment);
    }

    std::string host_state(const std::string& pipe) const { return host_command(pipe, R"({"t":"state"})"); }

    // One command over the host's pipe from a process of its user: "reply ..." or "error ...".
    std::string host_command(const std::string& pipe, const std::string& request) const {
        BackgroundChild peer(build_path("tests/pipe_peer/pipe_peer"), {"--user", "65534", "--groups", "65534", "send", pipe, request},
                             environment());
        return peer.read_line(30s);
    }

    // The peer's state once it passes the test (asked for again until it does); null when it
    // never does. The lines of wake-ups in between are passed over.
    template <class Test>
    json state_where(BackgroundChild& peer, Test test) const {
        json state;
        const auto passed = eventually([&] {
            if (!peer.write_line("state")) return false;
            for (auto line = peer.read_line(30s); !line.empty(); line = peer.read_line(30s)) {
                if (!line.starts_with("state ")) continue;
                state = json::parse(line.substr(6));
                return test(state);
            }
            return false;
        });
        return passed ? state : json(nullptr);
    }

    // The next wake-up the peer prints.
    json next_wake(BackgroundChild& peer) const {
        for (auto line = peer.read_line(30s); !line.empty(); line = peer.read_line(30s)) {
            if (line.starts_with("woken ")) return json::parse(line.substr(6));
        }
        return nullptr;
    }

    TempFolder temp_;
    SignalService service_;
};

TEST_F(HostingRunTest, TheControllerWatchesAndSteersTheUsersOwnHost) {
    // The user's host folder as the host would make it, with two paired devices in it.
    for (const auto& folder : {host_folder().parent_path(), host_folder()}) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    replace_text(host_folder() / "paired.json",
               R"([{"device_id": ")" + kLaptop + R"(", "name": "Laptop", "paired_at": 1700000000}, {"device_id": ")" +
                   kPhone + R"(", "name": "Phone"}])");
    auto host = start_host();
    const auto pipe = user_pipe_name();
    ASSERT_FALSE(pipe.empty()) << log();

    auto peer = start_peer();
    ASSERT_TRUE(peer->write_line("watch"));
    // The first poll wakes the window with the host's state.
    const auto running = next_wake(*peer);
    ASSERT_FALSE(running.is_null());
    EXPECT_EQ(running["status"]["host_name"], "Desk host");
    EXPECT_EQ(running["status"]["may_manage"], true);
    EXPECT_EQ(running["status"]["as_service"], false);
    EXPECT_EQ(device_ids(running), (std::vector<std::string>{kLaptop, kPhone}));
    EXPECT_EQ(running["status"]["devices"][0]["paired"], "Nov 14, 2023 22:13");
    EXPECT_EQ(running["status"]["devices"][1]["paired"], "");
    // The test's peer is not named like the installed program.
    EXPECT_EQ(running["other_copy"], 1);

    // Forget reaches the host, which saves its list; the controller shows what the host says.
    ASSERT_TRUE(peer->write_line("forget " + kLaptop));
    const auto forgot = state_where(*peer, [](const json& s) {
        return s["status"].is_object() && device_ids(s) == std::vector<std::string>{kPhone};
    });
    ASSERT_FALSE(forgot.is_null());
    EXPECT_TRUE(eventually([&] { return read_text(host_folder() / "paired.json").find(kLaptop) == std::string::npos; }));

    // A setting is sent whole and kept by the host.
    ASSERT_TRUE(peer->write_line("idle 30"));
    ASSERT_FALSE(state_where(*peer, [](const json& s) { return s["status"].is_object() && s["status"]["idle_minutes"] == 30; })
                     .is_null());
    EXPECT_TRUE(eventually([&] { return host_state(pipe).find(R"("idle_minutes":30)") != std::string::npos; }));

    // Showing the pairing code starts the pairing window as this user, which opens pairing, and
    // the host's log says that the window asked.
    ASSERT_TRUE(peer->write_line("pairing"));
    ASSERT_TRUE(eventually([&] { return read_text(record()) == "pairing window on " + pipe + ": opened\n"; }))
        << read_text(record());
    EXPECT_NE(host_state(pipe).find(R"("pairing_open":true)"), std::string::npos);
    EXPECT_NE(log().find("pairing opened from the window (Hosting this PC)\n"), std::string::npos) << log();
    EXPECT_EQ(log().find("pairing opened from the tray"), std::string::npos) << log();

    // Disconnect without a session is no error: once the request after it has reached the
    // host, no message shows.
    ASSERT_TRUE(peer->write_line("disconnect"));
    ASSERT_TRUE(peer->write_line("idle 31"));
    EXPECT_TRUE(eventually([&] { return host_state(pipe).find(R"("idle_minutes":31)") != std::string::npos; }));
    EXPECT_EQ(state_where(*peer, [](const json&) { return true; })["error"], "");

    // The host ends: the controller sees no host any more.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_for_exit(), 0);
    ASSERT_FALSE(state_where(*peer, [](const json& s) { return s["status"] == "NotRunning"; }).is_null());
    ASSERT_TRUE(peer->write_line("forget " + kPhone));
    // Its identity still names the pipe, where nothing answers now.
    EXPECT_EQ(state_where(*peer, [](const json& s) { return s["error"] != ""; })["error"], "the host on this PC is not running.");
}

// The window's Remove of a device whose removal the host cannot save (its folder is no longer its
// user's to write): the controller shows the host's reason, and the device stays listed.
TEST_F(HostingRunTest, ARemovalTheHostCannotSaveIsShownWithTheDeviceStillListed) {
    for (const auto& folder : {host_folder().parent_path(), host_folder()}) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    replace_text(host_folder() / "paired.json", R"([{"device_id": ")" + kLaptop + R"(", "name": "Laptop"}])");
    const auto before = read_text(host_folder() / "paired.json");
    auto host = start_host();
    ASSERT_FALSE(user_pipe_name().empty()) << log();
    auto peer = start_peer();
    ASSERT_TRUE(peer->write_line("watch"));
    ASSERT_EQ(device_ids(next_wake(*peer)), std::vector<std::string>{kLaptop});
    ASSERT_EQ(::chmod(host_folder().c_str(), 0500), 0);

    ASSERT_TRUE(peer->write_line("forget " + kLaptop));
    const auto told = state_where(*peer, [](const json& s) { return s["error"] != ""; });
    ASSERT_FALSE(told.is_null());
    EXPECT_TRUE(told["error"].get<std::string>().starts_with("the host said: could not save the paired devices: ")) << told.dump();
    EXPECT_FALSE(state_where(*peer, [](const json& s) {
                     return s["status"].is_object() && device_ids(s) == std::vector<std::string>{kLaptop};
                 }).is_null())
        << "the device left the list";
    EXPECT_EQ(read_text(host_folder() / "paired.json"), before);
}

// A device in a session shows as the connected client; Disconnect ends its session at the host,
// and the controller shows no client any more.
TEST_F(HostingRunTest, DisconnectEndsTheSessionTheControllerShows) {
    std::string link;
    auto host = start_approving_host(link);
    ASSERT_FALSE(link.empty()) << log();
    auto client = start_client(link);
    const auto pipe = user_pipe_name();
    ASSERT_FALSE(pipe.empty());
    auto peer = start_peer({{"CORVANE_HOST_PIPE", pipe}});
    ASSERT_TRUE(peer->write_line("watch"));
    ASSERT_FALSE(state_where(*peer, [](const json& s) {
                     return s["status"].is_object() && s["status"]["client"] == "Couch laptop";
                 }).is_null())
        << log();

    ASSERT_TRUE(peer->write_line("disconnect"));
    EXPECT_FALSE(line_starting(*client, "session ended: ").empty()) << log();
    ASSERT_FALSE(state_where(*peer, [](const json& s) {
                     return s["status"].is_object() && s["status"]["client"] == "";
                 }).is_null());
    EXPECT_NE(log().find("disconnected from the window (Hosting this PC): "), std::string::npos) << log();
    EXPECT_EQ(log().find("disconnected from the tray"), std::string::npos) << log();
}

// A pairing the host cannot save (its folder is no longer its user's to write): the controller
// shows the device with the host's word that it stays paired only until the host ends, and why.
TEST_F(HostingRunTest, APairingTheHostCannotSaveIsShownWithTheDevice) {
    std::string link;
    auto host = start_approving_host(link);
    ASSERT_FALSE(link.empty()) << log();
    ASSERT_EQ(::chmod((temp_.path() / "state").c_str(), 0500), 0);
    auto client = start_client(link);
    EXPECT_FALSE(line_starting(*client, "connected to ").empty()) << log();
    auto peer = start_peer({{"CORVANE_HOST_PIPE", user_pipe_name()}});
    ASSERT_TRUE(peer->write_line("watch"));
    const auto told = state_where(*peer, [](const json& s) { return s["status"].is_object() && s["status"]["paired_problem"] != ""; });
    ASSERT_FALSE(told.is_null()) << log();
    EXPECT_TRUE(told["status"]["paired_problem"].get<std::string>().starts_with(
        "Couch laptop stays paired only until this host ends: could not save the paired devices: "))
        << told.dump();
    ASSERT_EQ(told["status"]["devices"].size(), 1u);
    EXPECT_EQ(told["status"]["devices"][0]["name"], "Couch laptop");
    EXPECT_EQ(told["status"]["devices"][0]["not_saved"], told["status"]["paired_problem"]) << "the device is not marked";
    EXPECT_FALSE(fs::exists(temp_.path() / "state" / "paired.json"));
}

// Two pairings the host cannot save (its state folder turned read-only after its start, a
// read-only mount over it): the controller shows both devices, each with the host's word that it
// stays paired only until the host ends, and why.
TEST_F(HostingRunTest, TwoPairingsTheHostCannotSaveAreBothShownEachMarked) {
    std::string link;
    auto host = start_approving_host(link);
    ASSERT_FALSE(link.empty()) << log();
    const ReadOnlyMount read_only(temp_.path() / "state");
    if (!read_only.ok()) GTEST_SKIP() << read_only.why();
    auto couch = start_client(link);
    EXPECT_FALSE(line_starting(*couch, "connected to ").empty()) << log();
    const auto pipe = user_pipe_name();
    ASSERT_TRUE(host_command(pipe, R"({"t":"begin_pairing"})").starts_with("reply ")) << log();
    const auto opened = host_state(pipe);
    const auto at = opened.find("corvane://pair?");
    ASSERT_NE(at, std::string::npos) << opened;
    auto desk = start_client(opened.substr(at, opened.find('"', at) - at), "Desk tablet", "desk");
    EXPECT_FALSE(line_starting(*desk, "connected to ").empty()) << log();

    auto peer = start_peer({{"CORVANE_HOST_PIPE", pipe}});
    ASSERT_TRUE(peer->write_line("watch"));
    const auto told = state_where(*peer, [](const json& s) { return s["status"].is_object() && s["status"]["devices"].size() == 2; });
    ASSERT_FALSE(told.is_null()) << log();
    const auto& devices = told["status"]["devices"];
    EXPECT_EQ(devices[0]["name"], "Couch laptop");
    EXPECT_EQ(devices[1]["name"], "Desk tablet");
    for (const auto& device : devices) {
        const auto note = device["not_saved"].get<std::string>();
        EXPECT_TRUE(note.starts_with(device["name"].get<std::string>() +
                                     " stays paired only until this host ends: could not save the paired devices: "))
            << told.dump();
        EXPECT_NE(note.find("Read-only file system"), std::string::npos) << note;
    }
    EXPECT_FALSE(fs::exists(temp_.path() / "state" / "paired.json"));
}

TEST_F(HostingRunTest, AHostPipeNameThatCouldReachElsewhereIsNotTried) {
    auto host = start_host();
    ASSERT_FALSE(user_pipe_name().empty()) << log();
    auto peer = start_peer({{"CORVANE_HOST_PIPE", "CorvaneHost_1"}, {"CORVANE_TEST_ELEVATE", "fail"}});
    ASSERT_TRUE(peer->write_line("watch"));
    EXPECT_EQ(next_wake(*peer)["status"], "NotRunning");
    // The set-up's stand-in prompt says the installer failed, and no log says why.
    ASSERT_TRUE(peer->write_line("setup"));
    EXPECT_EQ(next_wake(*peer)["setup"], "Failed: the installer ended with code 1, and said nothing");
}

}  // namespace
}  // namespace corvane::test

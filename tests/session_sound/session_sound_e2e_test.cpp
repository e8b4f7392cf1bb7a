// The session's sound end to end, each part its own process: `corvane run` (a per-user host, as
// an unprivileged user, on the test pattern) captures the sink "HostSpeakers" and plays a
// client's microphone into "HostMic"; corvane-link-peer's viewer pairs, turns sound and the
// microphone on as the window does, and plays into the default sink "ClientSpeakers" and records
// the default source, the monitor of "ClientMic". A tone played on one side's sink is looked for
// in the other side's recording.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/pulse.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

class SessionSoundTest : public PulseTest {
protected:
    void SetUp() override {
        PulseTest::SetUp();
        if (IsSkipped()) return;
        for (const char* sink : {"HostSpeakers", "HostMic", "ClientSpeakers", "ClientMic"}) add_sink(sink, sink);
        set_default_sink("ClientSpeakers");
        set_default_source("ClientMic.monitor");
        for (const auto* sub : {"home", "appdata", "local", "state", "pulse"}) {
            fs::create_directories(temp_.path() / sub);
            ASSERT_EQ(::chown((temp_.path() / sub).c_str(), kNobody, kNobody), 0) << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        std::error_code linked;
        fs::create_hard_link(corvane_program(), user_program(), linked);
        if (linked) fs::copy_file(corvane_program(), user_program());
        // The host's user reaches the test's sound server through a socket of its own, in a
        // folder it may enter.
        std::string output;
        ASSERT_EQ(pulse_->pactl({"load-module", "module-native-protocol-unix", "auth-anonymous=1",
                                 "socket=" + host_socket().string()},
                                output),
                  0)
            << output;
        socket_module_ = output.substr(0, output.find('\n'));
    }

    void TearDown() override {
        viewer_.reset();
        host_.reset();
        if (!socket_module_.empty()) {
            std::string output;
            pulse_->pactl({"unload-module", socket_module_}, output);
        }
        PulseTest::TearDown();
    }

    fs::path user_program() const { return temp_.path() / "corvane"; }
    fs::path host_socket() const { return temp_.path() / "pulse" / "host-native"; }
    fs::path log_file() const { return temp_.path() / "state" / "run.log"; }
    std::string log() const {
        std::ifstream in(log_file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // `corvane run` as the unprivileged user, approving pairing by itself: its pairing link.
    std::string start_host() {
        const std::map<std::string, std::string> environment{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / "local").string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"PULSE_SERVER", "unix:" + host_socket().string()},
            {"NO_COLOR", "1"},
        };
        const std::vector<std::string> words{
            "--reuid=65534", "--regid=65534", "--clear-groups", user_program().string(), "run", "--state",
            (temp_.path() / "state").string(), "--service", service_.url(), "--name", "Sound host", "--pair",
            "--auto-approve-pairing", "--allow-loopback", "--source", "test-pattern", "--audio-device",
            "HostSpeakers", "--mic-device", "HostMic", "--log-file", log_file().string(), "--exit-after", "120"};
        host_ = std::make_unique<BackgroundChild>("/usr/bin/setpriv", words, environment);
        for (auto line = host_->read_line(); !line.empty() || !host_->wait_for_exit(0ms); line = host_->read_line()) {
            if (line.starts_with("corvane://pair?")) return line;
        }
        return {};
    }

    // The viewer with sound and microphone, until it said both are on (its lines so far).
    std::string start_viewer(const std::string& link) {
        auto environment = pulse_->client_environment();
        environment["PATH"] = "/usr/bin:/bin";
        viewer_ = std::make_unique<BackgroundChild>(
            build_path("corvane-link-peer"),
            std::vector<std::string>{"view", "--state", (temp_.path() / "viewer").string(), "--link", link, "--name",
                                     "Listener", "--loopback", "--viewport", "640x360", "--out",
                                     (temp_.path() / "picture.png").string(), "--sound", "--mic", "--stay-ms", "60000"},
            environment);
        std::string said;
        bool sound = false;
        bool microphone = false;
        for (auto line = viewer_->read_line(); !line.empty(); line = viewer_->read_line()) {
            said += line + "\n";
            sound = sound || line == "sound on";
            microphone = microphone || line == "microphone on";
            if (sound && microphone) break;
        }
        return said;
    }

    // Records a sink's monitor for `milliseconds` while a 1 kHz tone plays into another sink for
    // most of that time.
    std::vector<std::int16_t> tone_through(const std::string& into, const std::string& heard_on) {
        PulseRecorder recorder(*pulse_, heard_on + ".monitor", 48 * 3000);
        EXPECT_TRUE(recorder.started());
        std::string why;
        EXPECT_TRUE(pulse_->play(into, stereo_tone(1000, 2000), why)) << why;
        const auto heard = recorder.take(why);
        EXPECT_EQ(heard.size(), 48u * 3000 * 2) << why;
        return heard;
    }

    TempFolder temp_;
    SignalService service_;
    std::string socket_module_;
    std::unique_ptr<BackgroundChild> host_;
    std::unique_ptr<BackgroundChild> viewer_;
};

TEST_F(SessionSoundTest, AToneCrossesTheSessionBothWays) {
    const auto link = start_host();
    ASSERT_FALSE(link.empty()) << log();
    const auto said = start_viewer(link);
    ASSERT_NE(said.find("microphone on"), std::string::npos) << said << log();
    ASSERT_NE(said.find("sound on"), std::string::npos) << said << log();

    const auto speaker = tone_through("HostSpeakers", "ClientSpeakers");
    EXPECT_GT(tone_share(speaker, 2, 1000), 0.8) << "the host's sound at the client's speaker\n" << log();
    EXPECT_LT(tone_share(speaker, 2, 1500), 0.1);

    const auto microphone = tone_through("ClientMic", "HostMic");
    EXPECT_GT(tone_share(microphone, 2, 1000), 0.8) << "the client's microphone at the host\n" << log();
    EXPECT_LT(tone_share(microphone, 2, 1500), 0.1);
}

}  // namespace
}  // namespace corvane::test

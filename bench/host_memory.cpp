// A long-running host's memory across video sessions: `corvane run --source test-pattern` serves
// one viewer after another (corvane-link-peer's viewer: a client session, its stream built,
// encoded with libx265 and decoded until the first picture, then the end), and the host's
// resident memory is read from /proc after the first session and after every tenth. Each session
// starts and ends the host's pipeline, pattern, encoder and cursor threads; a host whose memory
// grows with them would fill the machine in the days it runs. Target: once the first ten sessions
// have brought the allocator and the encoder to their working size, the host grows by less than
// 16 MB over the rest (before the allocator was settled: 239 MB from the tenth to the hundredth).
//
// Usage: bench_host_memory [sessions 100] [viewport 1280x720]; CORVANE_BENCH_PROGRAMS=DIR runs the
// programs of another build folder (an older one, to compare).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"

#include "pairing_host.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr double kMostGrowthMb = 16.0;
constexpr int kWarmUpSessions = 10;

fs::path build_path(std::string_view name) {
    if (const char* other = std::getenv("CORVANE_BENCH_PROGRAMS")) return fs::path(other) / name;
    return fs::path(CORVANE_BINARY_DIR) / name;
}

// The process's resident memory in MB, from its status file; none once it is gone.
std::optional<double> resident_mb(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 100;
    const std::string viewport = argc > 2 ? argv[2] : "1280x720";
    if (sessions <= 0) {
        std::fprintf(stderr, "usage: bench_host_memory [sessions] [viewport]\n");
        return 2;
    }
    test::TempFolder temp;
    const fs::path folder = temp.path();
    ::chmod(folder.c_str(), 0755);
    for (const auto* sub : {"home", "appdata", "local", "state"}) {
        fs::create_directories(folder / sub);
        if (::geteuid() == 0 && ::chown((folder / sub).c_str(), kNobody, kNobody) != 0) return 1;
    }
    fs::create_directories(folder / "root");
    // The host's user must reach the program: a build folder inside a private one is out of its
    // reach.
    const auto program = folder / "corvane";
    std::error_code linked;
    fs::create_hard_link(build_path("corvane"), program, linked);
    if (linked) fs::copy_file(build_path("corvane"), program);
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (folder / "home").string()},
        {"APPDATA", (folder / "appdata").string()},
        {"LOCALAPPDATA", (folder / "local").string()},
        {"CORVANE_SYSTEM_ROOT", (folder / "root").string()},
        {"CORVANE_LOG", "corvane=warn,vererav=warn"},
        {"NO_COLOR", "1"},
    };
    test::BackgroundChild service(build_path("corvane-signal"), {"--listen", "127.0.0.1:0", "--log", "warn"},
                                  environment);
    const auto address = service.read_line();
    if (address.empty()) return 1;

    std::vector<std::string> run{program.string(), "run", "--state", (folder / "state").string(), "--service",
                                 "http://" + address, "--name", "Bench host", "--source", "test-pattern", "--input",
                                 "dry-run", "--pair", "--auto-approve-pairing", "--allow-loopback", "--exit-after",
                                 std::to_string(60 + sessions * 10)};
    auto paired = bench::start_pairing_host(std::move(run), environment);
    if (!paired) return 1;
    auto& host = paired->host;
    const auto& link = paired->link;

    environment["LOCALAPPDATA"] = (folder / "viewer-local").string();
    std::printf("host memory: %d video sessions of %s with `corvane run --source test-pattern`, one after another\n",
                sessions, viewport.c_str());
    std::optional<double> first;
    std::optional<double> warm;
    double last = 0;
    for (int session = 1; session <= sessions; ++session) {
        std::vector<std::string> words{"view", "--state", (folder / "viewer").string(), "--loopback", "--viewport",
                                       viewport, "--out", (folder / "picture.png").string()};
        if (session == 1) words.insert(words.end(), {"--link", link});
        const auto viewed = test::run_child(build_path("corvane-link-peer"), words, environment);
        if (viewed.exit_code != 0) {
            std::fprintf(stderr, "session %d: the viewer saw no picture:\n%s\n", session, viewed.output().c_str());
            return 1;
        }
        if (session != 1 && session % 10 != 0 && session != sessions) continue;
        // The host ends the session once the viewer's link is gone.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto resident = resident_mb(host->pid());
        if (!resident) return 1;
        if (!first) first = resident;
        if (session == kWarmUpSessions) warm = resident;
        last = *resident;
        std::printf("after %3d sessions: %7.1f MB resident (%+.1f MB)\n", session, *resident, *resident - *first);
        std::fflush(stdout);
    }
    std::printf("growth from the first session to the last: %.1f MB\n", last - *first);
    if (!warm || sessions <= kWarmUpSessions) return 0;
    const double growth = last - *warm;
    std::printf("growth from session %d to the last: %.1f MB (target under %.0f MB): %s\n", kWarmUpSessions, growth,
                kMostGrowthMb, growth < kMostGrowthMb ? "met" : "NOT met");
    return 0;
}

// A long-running host's memory across video sessions: `corvane run --source test-pattern` serves
// one viewer after another (corvane-link-peer's viewer: a client session, its stream built,
// encoded with libx265 and decoded until the first picture, then the end). As each session starts,
// a second after the one before it ended, the host logs the memory it has in use (glibc's in-use
// bytes, large blocks included: memory freed counts as gone, however the allocator holds it);
// the benchmark reads that line, and the host's anonymous resident memory beside it, after the
// first session and after every fifth. Each session starts and ends the host's pipeline, pattern,
// encoder and cursor threads; a host whose memory grows with them would fill the machine in the
// days it runs. Target: once the first ten sessions have brought the allocator and the encoder
// near their working size, the host does not grow beyond that working size: less than 6 MB from
// the tenth session to the last. Measured with the encoder the host keeps from one session to the
// next: 2.5, 3.1 and 3.8 MB to the hundredth session in three runs, nearly all in libx265's pools
// of that encoder, which take one more picture (2.2 to 2.7 MB at 720p) or buffer now and then
// until they have all a stream needs; over 300 sessions 5.0 MB in all and 0.07 MB from session
// 180 to 300. While every session opened an encoder of its own, libx265 kept about 100 KB of each:
// 12.7 MB from the tenth session to the hundredth, and on without end (and 239 MB of resident
// memory before the allocator was settled).
//
// Usage: bench_host_memory [sessions 100] [viewport 1280x720]; CORVANE_BENCH_PROGRAMS=DIR runs the
// programs of another build folder (an older one, to compare).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"

#include "pairing_host.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr double kMostGrowthMb = 6.0;
constexpr int kWarmUpSessions = 10;
constexpr int kEvery = 5;

fs::path build_path(std::string_view name) {
    if (const char* other = std::getenv("CORVANE_BENCH_PROGRAMS")) return fs::path(other) / name;
    return fs::path(CORVANE_BINARY_DIR) / name;
}

// The process's anonymous resident memory in MB (its heap, thread stacks and mappings), from
// its status file; none once it is gone.
std::optional<double> resident_anonymous_mb(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) / 1024.0;
    }
    return std::nullopt;
}

// The memory in use that the host logs as a session starts, in MB: the next such line of its
// output, the lines before it skipped; none when none comes within half a minute.
std::optional<double> in_use_at_start_mb(test::BackgroundChild& host) {
    constexpr std::string_view kSaid = " KB of memory in use at its start";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An empty line is also what the host writes between its paragraphs.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = host.read_line(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        const auto end = line.find(kSaid);
        if (end == std::string::npos) continue;
        const auto begin = line.rfind(' ', end - 1);
        return std::stod(line.substr(begin + 1, end - begin - 1)) / 1024.0;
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
        // The host's line of memory in use as a session starts.
        {"CORVANE_LOG", "corvane=warn,vererav=warn,corvane::session=debug"},
        {"NO_COLOR", "1"},
    };
    // Every viewer joins the host's room from the same address, more often than a client's
    // address may by the service's defaults (20 at once, then 12 a minute): room for all of them.
    const auto joins = std::to_string(2 * sessions + 20);
    test::BackgroundChild service(build_path("corvane-signal"),
                                  {"--listen", "127.0.0.1:0", "--log", "warn", "--join-burst", joins,
                                   "--joins-per-minute", joins},
                                  environment);
    const auto address = service.read_line();
    if (address.empty()) return 1;

    // Its log, on standard error, comes through the output the benchmark reads.
    std::vector<std::string> run{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program.string(), "run", "--state",
                                 (folder / "state").string(), "--service", "http://" + address, "--name", "Bench host",
                                 "--source", "test-pattern", "--input", "dry-run", "--pair", "--auto-approve-pairing",
                                 "--allow-loopback", "--exit-after", std::to_string(60 + sessions * 10)};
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
    double lowest_warm = 0;
    double highest_warm = 0;
    // One viewer more than the sessions counted: the host reports its memory as a session starts.
    for (int session = 1; session <= sessions + 1; ++session) {
        std::optional<double> resident;
        if (session > 1) {
            // The host ends the session once the viewer's link is gone; the next one starts on a
            // host that has let go of all of it.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            resident = resident_anonymous_mb(host->pid());
            if (!resident) return 1;
        }
        std::vector<std::string> words{"view", "--state", (folder / "viewer").string(), "--loopback", "--viewport",
                                       viewport, "--out", (folder / "picture.png").string()};
        if (session == 1) words.insert(words.end(), {"--link", link});
        const auto viewed = test::run_child(build_path("corvane-link-peer"), words, environment);
        if (viewed.exit_code != 0) {
            std::fprintf(stderr, "session %d: the viewer saw no picture:\n%s\n", session, viewed.output().c_str());
            return 1;
        }
        const auto in_use = in_use_at_start_mb(*host);
        if (!in_use) {
            std::fprintf(stderr, "session %d: the host told no memory in use at its start\n", session);
            return 1;
        }
        const int done = session - 1;
        if (done == 0 || (done != 1 && done % kEvery != 0 && done != sessions)) continue;
        if (!first) first = in_use;
        if (done == kWarmUpSessions) warm = lowest_warm = highest_warm = *in_use;
        if (warm) {
            lowest_warm = std::min(lowest_warm, *in_use);
            highest_warm = std::max(highest_warm, *in_use);
        }
        last = *in_use;
        std::printf("after %3d sessions: %7.2f MB in use (%+.2f MB), %6.1f MB resident\n", done, *in_use,
                    *in_use - *first, *resident);
        std::fflush(stdout);
    }
    std::printf("growth from the first session to the last: %.2f MB\n", last - *first);
    if (!warm || sessions <= kWarmUpSessions) return 0;
    const double growth = last - *warm;
    std::printf("from session %d on: readings within %.2f MB; growth to the last %.2f MB (target under %.1f MB): %s\n",
                kWarmUpSessions, highest_warm - lowest_warm, growth, kMostGrowthMb,
                growth < kMostGrowthMb ? "met" : "NOT met");
    return 0;
}

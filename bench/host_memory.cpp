// A long-running host's memory across video sessions, as its users' links and viewers really
// behave: `corvane run --source test-pattern` serves one viewer after another (corvane-link-peer's
// viewer: a client session, its stream built, encoded with libx265 and decoded until the first
// picture), in four runs, each on a host of its own:
// - plain: each viewer leaves with a goodbye after its first picture, a second before the next;
// - stall: as plain, but every fifth viewer stays a few seconds and stops reading for 2 s in the
//   middle (stopped, as a stalled link): the host drops frames, cuts its bit rate and raises it
//   again; before session 50 those viewers stop and go on six times, so that the cuts reach the
//   host's lowest rate and libx265 has met its quantiser steps before the measurement;
// - sizes: as plain, the viewers asking two picture sizes in turn;
// - killed: each viewer is killed as soon as it has its picture, and the next one starts at once,
//   replacing the session of the vanished one.
// As each session starts the host logs the memory it has in use (glibc's in-use bytes, large
// blocks included: memory freed counts as gone, however the allocator holds it); the benchmark
// reads that line, the host's anonymous resident memory beside it, and the encoder's lines (it
// runs the host with the encoder's debug lines): encoders opened, rates taken in place, keyframes
// asked for and given out. A host whose memory grows with its sessions would fill the machine in
// the days it runs.
// Targets, in every run: once warm (from session 50, past libx265's process-wide cost tables,
// about 0.5 MB for each quantiser step it meets), at most 5 KB of memory in use a session to the
// 300th; no encoder opened for a change of rate: one for each picture size the viewers ask, and
// none after that.
//
// Usage: bench_host_memory [sessions 300] [viewport 1280x720] [runs plain,stall,sizes,killed];
// CORVANE_BENCH_PROGRAMS=DIR runs the programs of another build folder (an older one, to compare).

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"

#include "pairing_host.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr int kWarmSession = 50;
constexpr double kMostKbASession = 5.0;
constexpr int kReportEvery = 25;
constexpr int kStallEvery = 5;
constexpr auto kStall = 2s;
constexpr std::string_view kOtherViewport = "960x540";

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

// What the host's encoder said so far.
struct EncoderLines {
    int opened = 0;
    int in_place = 0;
    int keyframes_asked = 0;
    int keyframes_out = 0;

    void note(std::string_view line) {
        if (line.find("encoder: libx265 opened") != std::string_view::npos) ++opened;
        if (line.find("kbps from the next picture, in place") != std::string_view::npos) ++in_place;
        if (line.find("encoder: keyframe asked") != std::string_view::npos) ++keyframes_asked;
        if (line.find("encoder: keyframe given out") != std::string_view::npos) ++keyframes_out;
    }
};

// The memory in use that the host logs as a session starts, in MB: the next such line of its
// output, the lines before it noted; none when none comes within a minute.
std::optional<double> in_use_at_start_mb(test::BackgroundChild& host, EncoderLines& encoder) {
    constexpr std::string_view kSaid = " KB of memory in use at its start";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // An empty line is also what the host writes between its paragraphs.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = host.read_line(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        encoder.note(line);
        const auto end = line.find(kSaid);
        if (end == std::string::npos) continue;
        const auto begin = line.rfind(' ', end - 1);
        return std::stod(line.substr(begin + 1, end - begin - 1)) / 1024.0;
    }
    return std::nullopt;
}

enum class RunKind { Plain, Stall, Sizes, Killed };

struct RunSpec {
    std::string_view name;
    RunKind kind;
};
constexpr RunSpec kRuns[] = {
    {"plain", RunKind::Plain}, {"stall", RunKind::Stall}, {"sizes", RunKind::Sizes}, {"killed", RunKind::Killed}};

class HostUnderTest {
public:
    bool start(const fs::path& folder, int sessions) {
        folder_ = folder;
        ::chmod(folder.c_str(), 0755);
        for (const auto* sub : {"home", "appdata", "local", "state"}) {
            fs::create_directories(folder / sub);
            if (::geteuid() == 0 && ::chown((folder / sub).c_str(), kNobody, kNobody) != 0) return false;
        }
        fs::create_directories(folder / "root");
        // The host's user must reach the program: a build folder inside a private one is out of
        // its reach.
        const auto program = folder / "corvane";
        std::error_code linked;
        fs::create_hard_link(build_path("corvane"), program, linked);
        if (linked) fs::copy_file(build_path("corvane"), program);
        environment_ = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (folder / "home").string()},
            {"APPDATA", (folder / "appdata").string()},
            {"LOCALAPPDATA", (folder / "local").string()},
            {"CORVANE_SYSTEM_ROOT", (folder / "root").string()},
            // The host's line of memory in use as a session starts, and its encoder's lines.
            {"CORVANE_LOG", "corvane=warn,vererav=warn,corvane::session=debug,corvane::encoder=debug"},
            {"NO_COLOR", "1"},
        };
        // Every viewer joins the host's room from the same address, more often than a client's
        // address may by the service's defaults (20 at once, then 12 a minute): room for all.
        const auto joins = std::to_string(2 * sessions + 20);
        service_ = std::make_unique<test::BackgroundChild>(
            build_path("corvane-signal"),
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--log", "warn", "--join-burst", joins,
                                     "--joins-per-minute", joins},
            environment_);
        const auto address = service_->read_line();
        if (address.empty()) return false;
        // Its log, on standard error, comes through the output the benchmark reads.
        std::vector<std::string> run{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program.string(), "run", "--state",
                                     (folder / "state").string(), "--service", "http://" + address, "--name",
                                     "Bench host", "--source", "test-pattern", "--input", "dry-run", "--pair",
                                     "--auto-approve-pairing", "--allow-loopback", "--exit-after",
                                     std::to_string(120 + sessions * 15)};
        auto paired = bench::start_pairing_host(std::move(run), environment_);
        if (!paired) return false;
        host_ = std::move(paired->host);
        link_ = paired->link;
        environment_["LOCALAPPDATA"] = (folder / "viewer-local").string();
        return true;
    }

    test::BackgroundChild& host() { return *host_; }

    // The viewer's words; the first one pairs by the link.
    std::vector<std::string> viewer_words(std::string_view viewport, bool first,
                                          std::optional<std::chrono::milliseconds> stay) const {
        std::vector<std::string> words{"view", "--state", (folder_ / "viewer").string(), "--loopback", "--viewport",
                                       std::string(viewport), "--out", (folder_ / "picture.png").string()};
        if (first) words.insert(words.end(), {"--link", link_});
        if (stay) words.insert(words.end(), {"--stay-ms", std::to_string(stay->count())});
        return words;
    }

    // One viewer that leaves after its first picture; false when it saw none.
    bool view(std::string_view viewport, bool first) const {
        const auto viewed = test::run_child(build_path("corvane-link-peer"), viewer_words(viewport, first, {}),
                                            environment_);
        if (viewed.exit_code != 0) std::fprintf(stderr, "the viewer saw no picture:\n%s\n", viewed.output().c_str());
        return viewed.exit_code == 0;
    }

    // One viewer that stops reading for a while after its first picture, then reads again and
    // leaves; false when it saw no picture.
    bool view_with_a_stall(std::string_view viewport, bool first) const {
        test::BackgroundChild viewer(build_path("corvane-link-peer"), viewer_words(viewport, first, 6s), environment_);
        if (test::line_starting(viewer, "first picture").empty()) return false;
        viewer.signal(SIGSTOP);
        std::this_thread::sleep_for(kStall);
        viewer.signal(SIGCONT);
        return viewer.wait_for_exit(60s).has_value();
    }

    // One viewer that stops reading and goes on again and again: each stop more than half a
    // second after the last drop cuts the rate once more, down to the host's lowest rate.
    bool view_with_stalls_to_the_floor(std::string_view viewport, bool first) const {
        test::BackgroundChild viewer(build_path("corvane-link-peer"), viewer_words(viewport, first, 15s),
                                     environment_);
        if (test::line_starting(viewer, "first picture").empty()) return false;
        for (int stall = 0; stall < 6; ++stall) {
            viewer.signal(SIGSTOP);
            std::this_thread::sleep_for(800ms);
            viewer.signal(SIGCONT);
            std::this_thread::sleep_for(800ms);
        }
        return viewer.wait_for_exit(60s).has_value();
    }

    // One viewer killed as soon as it has its picture; false when it saw none.
    bool view_and_vanish(std::string_view viewport, bool first) const {
        test::BackgroundChild viewer(build_path("corvane-link-peer"), viewer_words(viewport, first, 60s),
                                     environment_);
        const bool pictured = !test::line_starting(viewer, "first picture").empty();
        viewer.signal(SIGKILL);
        viewer.wait_for_exit(10s);
        return pictured;
    }

private:
    fs::path folder_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<test::BackgroundChild> service_;
    std::unique_ptr<test::BackgroundChild> host_;
    std::string link_;
};

struct RunOutcome {
    double kb_a_session = 0;
    int opened = 0;
    int opened_after_warm = 0;
    int sizes = 0;
};

std::optional<RunOutcome> run_one(const RunSpec& spec, int sessions, const std::string& viewport) {
    test::TempFolder temp;
    HostUnderTest under_test;
    if (!under_test.start(temp.path(), sessions)) {
        std::fprintf(stderr, "%s: the host did not start\n", std::string(spec.name).c_str());
        return std::nullopt;
    }
    const int sizes = spec.kind == RunKind::Sizes ? 2 : 1;
    std::printf("run %s: %d video sessions of %s%s, one after another\n", std::string(spec.name).c_str(), sessions,
                viewport.c_str(), sizes == 2 ? fmt::format(" and {} in turn", kOtherViewport).c_str() : "");
    EncoderLines encoder;
    std::optional<double> warm;
    int opened_at_warm = 0;
    double last = 0;
    // One viewer more than the sessions counted: the host reports its memory as a session starts.
    for (int session = 1; session <= sessions + 1; ++session) {
        if (session > 1 && spec.kind != RunKind::Killed) {
            // The host ends the session once the viewer's link is gone; the next one starts on a
            // host that has let go of all of it.
            std::this_thread::sleep_for(1s);
        }
        const std::string_view asked = sizes == 2 && session % 2 == 0 ? kOtherViewport : std::string_view(viewport);
        const bool first = session == 1;
        bool pictured = false;
        if (spec.kind == RunKind::Killed) {
            pictured = under_test.view_and_vanish(asked, first);
        } else if (spec.kind == RunKind::Stall && session % kStallEvery == 0 && session < kWarmSession) {
            pictured = under_test.view_with_stalls_to_the_floor(asked, first);
        } else if (spec.kind == RunKind::Stall && session % kStallEvery == 0) {
            pictured = under_test.view_with_a_stall(asked, first);
        } else {
            pictured = under_test.view(asked, first);
        }
        if (!pictured) {
            std::fprintf(stderr, "session %d: the viewer saw no picture\n", session);
            return std::nullopt;
        }
        const auto in_use = in_use_at_start_mb(under_test.host(), encoder);
        if (!in_use) {
            std::fprintf(stderr, "session %d: the host told no memory in use at its start\n", session);
            return std::nullopt;
        }
        const int done = session - 1;
        if (done == kWarmSession) {
            warm = *in_use;
            opened_at_warm = encoder.opened;
        }
        last = *in_use;
        if (done == 1 || (done > 0 && done % kReportEvery == 0) || done == sessions) {
            const auto resident = resident_anonymous_mb(under_test.host().pid());
            std::printf("  after %3d sessions: %7.2f MB in use, %6.1f MB resident; encoders opened %d, rates in "
                        "place %d, keyframes %d out of %d asked\n",
                        done, *in_use, resident.value_or(0), encoder.opened, encoder.in_place, encoder.keyframes_out,
                        encoder.keyframes_asked);
            std::fflush(stdout);
        }
    }
    RunOutcome outcome{.opened = encoder.opened, .opened_after_warm = encoder.opened - opened_at_warm, .sizes = sizes};
    if (warm && sessions > kWarmSession) outcome.kb_a_session = (last - *warm) * 1024.0 / (sessions - kWarmSession);
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 300;
    const std::string viewport = argc > 2 ? argv[2] : "1280x720";
    const std::string wanted = argc > 3 ? argv[3] : "plain,stall,sizes,killed";
    if (sessions <= 0) {
        std::fprintf(stderr, "usage: bench_host_memory [sessions] [viewport] [runs]\n");
        return 2;
    }
    std::vector<std::string> summary;
    for (const auto& spec : kRuns) {
        if (("," + wanted + ",").find("," + std::string(spec.name) + ",") == std::string::npos) continue;
        const auto outcome = run_one(spec, sessions, viewport);
        if (!outcome) return 1;
        const bool memory_met = sessions <= kWarmSession || outcome->kb_a_session <= kMostKbASession;
        const int beyond_sizes = outcome->opened - outcome->sizes;
        summary.push_back(fmt::format(
            "{:<6}: from session {} on {:+.2f} KB a session (target at most {:.0f} KB): {}; encoders opened {} for {} "
            "size(s), {} beyond them (target 0): {}",
            spec.name, kWarmSession, outcome->kb_a_session, kMostKbASession, memory_met ? "met" : "NOT met",
            outcome->opened, outcome->sizes, beyond_sizes, beyond_sizes <= 0 ? "met" : "NOT met"));
    }
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}

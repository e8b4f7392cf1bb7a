#pragma once

// The processes of the benchmarks that measure the picture's road: a signalling service, a
// `corvane run` host of the test pattern or of an X display, and corvane-link-peer's viewer,
// which decodes on the client's decoder thread and prints its figures; with the viewer's round
// on a busy display (busy_desktop.hpp), from a change on the screen to its decoded picture.
//
// Xlib's macros rewrite names after it: include this header last.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/xvfb.hpp"
// Last: it brings Xlib's macros.
#include "busy_desktop.hpp"
#include "pairing_host.hpp"

namespace corvane::bench {

namespace fs = std::filesystem;

inline constexpr uid_t kNobody = 65534;

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

// What the viewer printed, by the words its lines start with.
struct ViewerFigures {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int fps = 0;
    std::uint32_t bitrate = 0;
    double delivered_fps = 0;
    double age_median_ms = 0;
    double age_p95_ms = 0;
    double decoder_ms = 0;
    double decoder_median_ms = 0;
    // The decoder thread's processor time a picture (median), which a busy machine does not
    // stretch as it stretches the wall time above.
    std::optional<double> decoder_cpu_median_ms;
    std::optional<double> host_encoder_ms;
    std::optional<double> host_encoder_median_ms;
    // Processor seconds a second and the most resident memory, of the host over the measurement
    // and of the viewer over its whole run.
    double host_cpu = 0;
    double host_rss_mb = 0;
    double viewer_cpu = 0;
    double viewer_rss_mb = 0;
};

// The processor time a process used so far, in seconds.
inline double process_cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The most resident memory a process had so far, in MB.
inline double process_peak_rss_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

inline std::optional<ViewerFigures> read_figures(const std::string& out) {
    ViewerFigures figures;
    std::smatch m;
    static const std::regex stream(R"(stream: \S+ (\d+)x(\d+) at (\d+) fps, (\d+) bit/s)");
    static const std::regex measured(R"(measured: \d+ pictures in [\d.]+ s: ([\d.]+) fps)");
    static const std::regex age(R"(picture age: median (-?[\d.]+) ms, p95 (-?[\d.]+) ms)");
    static const std::regex decoder(R"(decoder: ([\d.]+) ms a picture)");
    static const std::regex decoder_median(R"(decoder median: ([\d.]+) ms a picture)");
    static const std::regex decoder_cpu(R"(decoder processor median: ([\d.]+) ms a picture)");
    static const std::regex encoder(R"(host encoder: ([\d.]+) ms a frame, median ([\d.]+) ms)");
    if (!std::regex_search(out, m, stream)) return std::nullopt;
    figures.width = static_cast<std::uint32_t>(std::stoul(m[1]));
    figures.height = static_cast<std::uint32_t>(std::stoul(m[2]));
    figures.fps = std::stoi(m[3]);
    figures.bitrate = static_cast<std::uint32_t>(std::stoul(m[4]));
    if (!std::regex_search(out, m, measured)) return std::nullopt;
    figures.delivered_fps = std::stod(m[1]);
    if (!std::regex_search(out, m, age)) return std::nullopt;
    figures.age_median_ms = std::stod(m[1]);
    figures.age_p95_ms = std::stod(m[2]);
    if (!std::regex_search(out, m, decoder)) return std::nullopt;
    figures.decoder_ms = std::stod(m[1]);
    figures.decoder_median_ms = std::regex_search(out, m, decoder_median) ? std::stod(m[1]) : figures.decoder_ms;
    if (std::regex_search(out, m, decoder_cpu)) figures.decoder_cpu_median_ms = std::stod(m[1]);
    if (std::regex_search(out, m, encoder)) {
        figures.host_encoder_ms = std::stod(m[1]);
        figures.host_encoder_median_ms = std::stod(m[2]);
    }
    return figures;
}

// A signalling service and a `corvane run` host (as "nobody" when this runs as root: root's run is
// the service's host, which pairs only from the tray) of the test pattern, or of the X display
// `display` where one is given, with the link a viewer pairs by.
struct StartedHost {
    std::unique_ptr<test::BackgroundChild> service;
    std::unique_ptr<test::BackgroundChild> host;
    std::string link;
    std::map<std::string, std::string> environment;
};

inline std::optional<StartedHost> start_host(const fs::path& folder, int fps, int seconds, const std::string& display) {
    for (const auto* sub : {"home", "appdata", "local", "state"}) {
        fs::create_directories(folder / sub);
        if (::geteuid() == 0 && ::chown((folder / sub).c_str(), kNobody, kNobody) != 0) return std::nullopt;
    }
    ::chmod(folder.c_str(), 0755);
    fs::create_directories(folder / "root");
    // The host's user must reach the program: a build folder inside a private one is out of its
    // reach.
    const auto program = folder / "corvane";
    std::error_code linked;
    fs::create_hard_link(test::corvane_program(), program, linked);
    if (linked) fs::copy_file(test::corvane_program(), program);
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (folder / "home").string()},
        {"APPDATA", (folder / "appdata").string()},
        {"LOCALAPPDATA", (folder / "local").string()},
        {"CORVANE_SYSTEM_ROOT", (folder / "root").string()},
        {"CORVANE_LOG", "corvane=warn,vererav=warn"},
        {"NO_COLOR", "1"},
    };
    if (!display.empty()) environment["DISPLAY"] = display;
    // The host's statistics lines (stats, host ms, screen) on standard error, to see where its time goes.
    if (const char* filter = std::getenv("CORVANE_BENCH_HOST_LOG")) environment["CORVANE_LOG"] = filter;
    StartedHost started;
    started.service = std::make_unique<test::BackgroundChild>(
        build_path("corvane-signal"), std::vector<std::string>{"--listen", "127.0.0.1:0", "--log", "warn"}, environment);
    const auto address = started.service->read_line();
    if (address.empty()) return std::nullopt;

    std::vector<std::string> run{program.string(),
                                 "run",
                                 "--state",
                                 (folder / "state").string(),
                                 "--service",
                                 "http://" + address,
                                 "--name",
                                 "Bench host",
                                 "--source",
                                 display.empty() ? "test-pattern" : "display",
                                 "--input",
                                 "dry-run",
                                 "--fps",
                                 std::to_string(fps),
                                 "--pair",
                                 "--auto-approve-pairing",
                                 "--allow-loopback",
                                 "--exit-after",
                                 std::to_string(seconds + 60)};
    if (const char* speed = std::getenv("CORVANE_BENCH_ENCODER_SPEED")) run.insert(run.end(), {"--encoder-speed", speed});
    auto paired = start_pairing_host(std::move(run), environment);
    if (!paired) return std::nullopt;
    environment["LOCALAPPDATA"] = (folder / "viewer-local").string();
    started.host = std::move(paired->host);
    started.link = std::move(paired->link);
    started.environment = environment;
    return started;
}

inline double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// The changes seen (decoded or shown, each counter's first sight on CLOCK_MONOTONIC), each with
// the time it was drawn; when the first and the last of them were drawn, and the first sight.
struct SeenChanges {
    std::vector<std::pair<std::int64_t, std::int64_t>> drawn_and_seen;
    std::int64_t first_drawn = 0;
    std::int64_t last_drawn = 0;
    std::int64_t first_seen = 0;
};

inline SeenChanges seen_changes(const std::vector<BusyDesktop::Change>& changes,
                                const std::map<std::uint16_t, std::int64_t>& seen) {
    std::map<std::uint16_t, std::int64_t> drawn;
    for (const auto& change : changes) drawn[change.counter] = change.drawn_ns;
    SeenChanges found;
    for (const auto& [number, at] : seen) {
        const auto change = drawn.find(number);
        if (change == drawn.end() || change->second > at) continue;
        found.drawn_and_seen.emplace_back(change->second, at);
        found.first_drawn = found.first_drawn == 0 ? change->second : std::min(found.first_drawn, change->second);
        found.last_drawn = std::max(found.last_drawn, change->second);
        found.first_seen = found.first_seen == 0 ? at : std::min(found.first_seen, at);
    }
    return found;
}

// Each change's first sight against the time it was drawn, in ms, and how many changes were
// drawn from the first of them seen to the last.
inline std::pair<std::vector<double>, std::size_t> change_delays(const std::vector<BusyDesktop::Change>& changes,
                                                                 const std::map<std::uint16_t, std::int64_t>& seen) {
    const auto found = seen_changes(changes, seen);
    std::vector<double> delays;
    for (const auto& [drawn, at] : found.drawn_and_seen) delays.push_back(static_cast<double>(at - drawn) / 1e6);
    std::size_t changes_drawn = 0;
    for (const auto& change : changes)
        if (change.drawn_ns >= found.first_drawn && change.drawn_ns <= found.last_drawn) ++changes_drawn;
    return {std::move(delays), changes_drawn};
}

// A change that stood this long (until the next was drawn) is on the screen for six refreshes at
// 60 a second, less the drawing's jitter: a display that keeps up with pictures at all shows it,
// so one never shown is a picture lost or a display that stood still for that long. Only a
// desktop that changes this seldom holds its changes so: one that changes 60 times a second has
// a change stand that long only when the machine held up the drawing itself, and the host and
// the displays with it.
inline constexpr std::int64_t kHeldChangeNs = 95'000'000;

// The changes that stood at least kHeldChangeNs, drawn after the first sight (the viewer measures
// from its first picture, when the stream is only starting) up to the last change seen, and how
// many of them were never seen.
struct HeldChanges {
    std::size_t stood = 0;
    std::size_t missed = 0;
};

inline HeldChanges held_changes(const std::vector<BusyDesktop::Change>& changes,
                                const std::map<std::uint16_t, std::int64_t>& seen) {
    const auto found = seen_changes(changes, seen);
    HeldChanges held;
    for (std::size_t i = 0; i + 1 < changes.size(); ++i) {
        const auto& change = changes[i];
        if (change.drawn_ns < found.first_seen || change.drawn_ns > found.last_drawn) continue;
        if (changes[i + 1].drawn_ns - change.drawn_ns < kHeldChangeNs) continue;
        ++held.stood;
        if (!seen.contains(change.counter)) ++held.missed;
    }
    return held;
}

// With CORVANE_BENCH_KEEP=FOLDER, a round's changes (counter and when drawn), what was seen of
// them (counter and when first seen) and the round's `log`, if given, go into FOLDER/<round>/,
// for a look at what was missed.
inline void keep_round(const fs::path& round, const std::vector<BusyDesktop::Change>& changes,
                       const std::map<std::uint16_t, std::int64_t>& seen, const fs::path& log = {}) {
    const char* keep = std::getenv("CORVANE_BENCH_KEEP");
    if (!keep) return;
    const fs::path to = fs::path(keep) / round.filename();
    fs::create_directories(to);
    std::ofstream drawn(to / "changes.txt");
    for (const auto& change : changes) drawn << change.counter << ' ' << change.drawn_ns << '\n';
    std::ofstream first_seen(to / "seen.txt");
    for (const auto& [counter, at] : seen) first_seen << counter << ' ' << at << '\n';
    if (log.empty()) return;
    std::error_code ignored;
    fs::copy_file(log, to / log.filename(), fs::copy_options::overwrite_existing, ignored);
}

// What a round on the busy display measured.
struct DisplayFigures {
    ViewerFigures viewer;
    double pictures = 0;
    // From a change on the screen (drawn, after XSync) to the first decoded picture that shows it.
    std::vector<double> change_ms;
    std::size_t changes_drawn = 0;
    HeldChanges held;
    // Processor time a delivered picture, in ms: the host's, and the X server's.
    double host_ms = 0;
    double xserver_ms = 0;
    double seconds = 0;
};

// The host captures the busy display and the viewer reads the counters of its decoded pictures;
// the processor times are taken from the viewer's first picture to the end of its measurement.
inline std::optional<DisplayFigures> run_display(const fs::path& folder, test::Xvfb& x, BusyDesktop& desktop,
                                          const std::string& viewport, int seconds) {
    auto started = start_host(folder, 60, seconds, x.display());
    if (!started) return std::nullopt;
    const auto stamps = folder / "stamps.txt";
    test::BackgroundChild viewer(build_path("corvane-link-peer"),
                                 {"view", "--state", (folder / "viewer").string(), "--link", started->link,
                                  "--loopback", "--viewport", viewport, "--out", (folder / "first.png").string(),
                                  "--measure-ms", std::to_string(seconds * 1000), "--stamps", stamps.string()},
                                 started->environment);
    std::string out;
    // Reads the viewer's lines up to one that starts with `prefix` (or to its end, for none).
    const auto read_until = [&](std::string_view prefix) {
        for (auto line = viewer.read_line(); !line.empty(); line = viewer.read_line()) {
            out += line + "\n";
            if (!prefix.empty() && line.starts_with(prefix)) return true;
        }
        return false;
    };
    if (!read_until("first picture:")) {
        std::fprintf(stderr, "the viewer had no picture of the display:\n%s\n", out.c_str());
        return std::nullopt;
    }
    const int host_pid = started->host->pid();
    const double host_before = process_cpu_seconds(host_pid);
    const double x_before = process_cpu_seconds(x.pid());
    const double viewer_before = process_cpu_seconds(viewer.pid());
    const auto start = std::chrono::steady_clock::now();
    if (!read_until("measured:")) {
        std::fprintf(stderr, "the viewer did not measure:\n%s\n", out.c_str());
        return std::nullopt;
    }
    DisplayFigures figures;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double host_cpu = process_cpu_seconds(host_pid) - host_before;
    const double x_cpu = process_cpu_seconds(x.pid()) - x_before;
    const double viewer_cpu = process_cpu_seconds(viewer.pid()) - viewer_before;
    const double viewer_rss = process_peak_rss_mb(viewer.pid());
    read_until({});
    viewer.wait_for_exit();
    auto read = read_figures(out);
    std::smatch m;
    if (!read || !std::regex_search(out, m, std::regex(R"(measured: (\d+) pictures)"))) {
        std::fprintf(stderr, "the viewer's figures are missing:\n%s\n", out.c_str());
        return std::nullopt;
    }
    figures.viewer = *read;
    figures.pictures = std::stod(m[1]);
    figures.viewer.host_cpu = host_cpu / figures.seconds;
    figures.viewer.host_rss_mb = process_peak_rss_mb(host_pid);
    figures.viewer.viewer_cpu = viewer_cpu / figures.seconds;
    figures.viewer.viewer_rss_mb = viewer_rss;
    figures.host_ms = figures.pictures > 0 ? 1000.0 * host_cpu / figures.pictures : 0;
    figures.xserver_ms = figures.pictures > 0 ? 1000.0 * x_cpu / figures.pictures : 0;

    std::map<std::uint16_t, std::int64_t> decoded;
    std::ifstream in(stamps);
    std::string counter;
    std::int64_t ready_ns = 0;
    while (in >> counter >> ready_ns) {
        if (counter == "-") continue;
        decoded.emplace(static_cast<std::uint16_t>(std::stoul(counter)), ready_ns);
    }
    const auto changes = desktop.changes();
    std::tie(figures.change_ms, figures.changes_drawn) = change_delays(changes, decoded);
    figures.held = held_changes(changes, decoded);
    keep_round(folder, changes, decoded);
    return figures;
}

}  // namespace corvane::bench

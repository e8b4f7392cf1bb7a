// The window's display path against the windowless viewer, in the same run. `corvane run`
// captures a busy display (an Xvfb of the bench's own that an X client changes 60 times a second,
// each change stamped with a counter, busy_desktop.hpp) and sends it at 60 frames a second; for
// 1280x720 and 1920x1080, twice each, the bench takes turns with:
// - corvane-link-peer's viewer, which decodes on the client's decoder thread and reads the
//   counter from its decoded pictures (the pipeline benchmark's round): change to decoded;
// - the real window, `corvane --link …` on an Xvfb of its own (Mesa's llvmpipe, as on a computer
//   without a graphics card), sized so that it shows the stream one pixel for one under its title
//   bar; the bench reads the counter off that X server's screen (MIT-SHM, each time the server
//   reports a change of the screen), which is what a person would see: change to shown.
// Per round: change to decoded or shown (median and 95th percentile, from the change drawn,
// after XSync, to its first sight, both on CLOCK_MONOTONIC), pictures decoded or shown a second,
// with a desktop that changes every 100 ms or more seldom how many of its changes (each stands
// six refreshes) were decoded or shown at all, and processor time a picture: the viewer's decode
// and conversion (its decoder thread's median on the thread's processor clock, and on the wall
// clock, which a busy machine stretches) and its whole process's, the window's whole process
// (decoder, link and drawing) and its X server's (what the picture costs to present, less what
// the bench's reads of the screen cost it, by the read), and the host's cores in the round (a
// round that leaves the host less processor time gets fewer pictures from it).
// It ends with where the window stands: its change to shown against the viewer's change to
// decoded plus one refresh (16.7 ms), the pictures it shows against those the viewer decodes,
// its processor time a shown picture against the viewer's decode and conversion, alone and with
// its X server's, and the held changes it never showed (with a desktop that holds them).
// The machine's other work sways every round: run it with `taskset -c 0-3` for comparable
// figures, and compare rounds of one run only.
//
// Usage: bench_window [seconds 10] [rounds 2]; CORVANE_BENCH_ONLY=720 or 1080 runs one size;
// CORVANE_BENCH_WINDOW=PROGRAM runs that build's window instead of this build's, and
// CORVANE_BENCH_OTHER_WINDOW=PROGRAM that build's window too, in every round (an earlier build, to
// set before and after side by side in one run); CORVANE_BENCH_WINDOW_LOG=FILTER gives
// the window that log filter (its lines are in the round's folder, printed when the window shows
// nothing); CORVANE_BENCH_PERF=FOLDER records each window's measurement with `perf record -g` into
// that folder; CORVANE_BENCH_CHANGE_MS=N changes the desktop every N ms instead of 60 times a
// second (100: every change stands six refreshes, and a display that keeps up shows each one);
// CORVANE_BENCH_KEEP=FOLDER keeps each round's changes, what was seen of them and the window's
// log in FOLDER/<round>/.

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/xvfb.hpp"
// Last: they bring Xlib's macros.
#include "viewer_rounds.hpp"
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

namespace {

using namespace corvane;
using namespace corvane::bench;
using Clock = std::chrono::steady_clock;

// The window's title bar above the picture, in pixels (one pixel a point on Xvfb).
constexpr int kTitleBar = 44;
// Room around the window on its screen.
constexpr int kScreenMargin = 64;
// How often the screen is read for the stamp while the cost of a read is measured.
constexpr auto kReadEvery = std::chrono::microseconds(1000);
// After the first picture, before measuring: the window's notices of the session's start fade.
constexpr auto kSettle = std::chrono::seconds(3);
// How long the reading's own cost to the window's server is measured, before the window starts.
constexpr auto kReadingAlone = std::chrono::seconds(2);

// The screen of the window's X server, read for the stamp: a whole search once, then only the
// stamp's rectangle, through shared memory, each time the server reports a change of the screen
// (XDamage). A read is a request the server wakes for (about 0.1 ms of its time on a busy
// machine): read every millisecond, it cost the server more than the pictures it showed, and
// took that processor time from the host on a machine of two.
class ScreenReader {
public:
    explicit ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        root_ = DefaultRootWindow(display_);
        if (!XShmQueryExtension(display_)) return;
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &damage_events_, &error_base)) return;
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        const int screen = DefaultScreen(display_);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                                 ZPixmap, nullptr, &shm_, peer::kStampWidth, peer::kStampHeight);
        if (!image_) return;
        shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return;
        shm_.shmaddr = image_->data = static_cast<char*>(::shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        attached_ = XShmAttach(display_, &shm_) != 0;
        XSync(display_, False);
        // Gone with the last of the two attachments.
        ::shmctl(shm_.shmid, IPC_RMID, nullptr);
    }
    ~ScreenReader() {
        if (damage_) XDamageDestroy(display_, damage_);
        if (attached_) XShmDetach(display_, &shm_);
        if (image_) XDestroyImage(image_);
        if (shm_.shmaddr) ::shmdt(shm_.shmaddr);
        if (display_) XCloseDisplay(display_);
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    bool ok() const { return display_ != nullptr && attached_ && damage_ != 0; }

    // Waits until the screen changed since the last look, or until `deadline`; true for a change,
    // which is then taken: a change after this call is reported again.
    bool wait_for_change(Clock::time_point deadline) {
        for (;;) {
            bool changed = false;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                changed = changed || event.type == damage_events_ + XDamageNotify;
            }
            if (changed) {
                XDamageSubtract(display_, damage_, None, None);
                return true;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        }
    }

    // Where on the screen's `width` × `height` top left a stamp shows, one pixel for one, if any.
    std::optional<std::pair<int, int>> find_stamp(int width, int height) {
        XImage* whole = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (!whole) return std::nullopt;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(whole->data),
                                                  static_cast<std::size_t>(whole->bytes_per_line) * height);
        const auto row_bytes = static_cast<std::size_t>(whole->bytes_per_line);
        const auto stamped = [&](int x, int y) {
            if (x < 0 || y < 0 || x + peer::kStampWidth > width || y + peer::kStampHeight > height) return false;
            const auto at = static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * 4;
            const auto counter = peer::read_stamp(bytes.subspan(at), static_cast<std::uint64_t>(width - x),
                                                  static_cast<std::uint64_t>(height - y), row_bytes);
            // A light area beside a dark one, half a stamp wide each, reads as all ones; the desktop
            // counts from 1 and reaches neither that nor 0 in a run.
            return counter && *counter != 0 && *counter != 0xFFFF;
        };
        std::optional<std::pair<int, int>> found;
        // From the bottom up: the stamp at the bottom of the picture, which no title bar covers.
        // Each block is judged by its middle half, so a look every 4 pixels cannot miss it; then
        // the middle of the places it reads from, so that the reads stay well inside its blocks.
        for (int y = height - peer::kStampHeight; !found && y >= 0; y -= 4)
            for (int x = 0; !found && x + peer::kStampWidth <= width; x += 4)
                if (stamped(x, y)) found = std::pair{x, y};
        if (found) {
            std::vector<int> xs, ys;
            for (int dy = -peer::kStampBlock / 2; dy <= peer::kStampBlock / 2; ++dy)
                for (int dx = -peer::kStampBlock / 2; dx <= peer::kStampBlock / 2; ++dx)
                    if (stamped(found->first + dx, found->second + dy)) {
                        xs.push_back(found->first + dx);
                        ys.push_back(found->second + dy);
                    }
            std::ranges::sort(xs);
            std::ranges::sort(ys);
            found = std::pair{xs[xs.size() / 2], ys[ys.size() / 2]};
        }
        XDestroyImage(whole);
        return found;
    }

    std::optional<std::uint16_t> read_at(int x, int y) {
        if (!XShmGetImage(display_, root_, image_, x, y, AllPlanes)) return std::nullopt;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image_->data),
                                                  static_cast<std::size_t>(image_->bytes_per_line) * image_->height);
        return peer::read_stamp(bytes, peer::kStampWidth, peer::kStampHeight,
                                static_cast<std::uint64_t>(image_->bytes_per_line));
    }

private:
    Display* display_ = nullptr;
    Window root_ = 0;
    int damage_events_ = 0;
    Damage damage_ = 0;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

// Reads the stamp at (x, y) every millisecond for that long; gives how many reads it made.
std::size_t read_screen(ScreenReader& reader, int x, int y, std::chrono::steady_clock::duration how_long) {
    const auto start = Clock::now();
    std::size_t reads = 0;
    for (auto next = start; Clock::now() < start + how_long; next += kReadEvery) {
        (void)reader.read_at(x, y);
        ++reads;
        std::this_thread::sleep_until(next + kReadEvery);
    }
    return reads;
}

// Reads the stamp at (x, y) each time the screen changes, for that long, handing on each counter
// read; gives how many reads it made.
std::size_t read_screen_changes(ScreenReader& reader, int x, int y, std::chrono::steady_clock::duration how_long,
                                const std::function<void(std::uint16_t)>& seen) {
    const auto deadline = Clock::now() + how_long;
    std::size_t reads = 0;
    while (reader.wait_for_change(deadline)) {
        if (const auto counter = reader.read_at(x, y)) seen(*counter);
        ++reads;
    }
    return reads;
}

// What a round of the window measured.
struct WindowFigures {
    // From a change drawn to the first look at the window's screen that shows it.
    std::vector<double> change_ms;
    std::size_t changes_drawn = 0;
    HeldChanges held;
    double pictures = 0;
    double seconds = 0;
    // Processor time, in seconds over the measurement: the window's process, its X server's (less
    // what the reads of its screen cost it), the host's.
    double window_cpu = 0;
    double xserver_cpu = 0;
    double host_cpu = 0;
    double window_rss_mb = 0;

    double shown_fps() const { return seconds > 0 ? pictures / seconds : 0; }
    double window_ms() const { return pictures > 0 ? 1000.0 * window_cpu / pictures : 0; }
    double xserver_ms() const { return pictures > 0 ? 1000.0 * xserver_cpu / pictures : 0; }
};

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host captures the busy display; the window pairs by its link and shows the stream on its
// own X server, whose screen the bench reads.
std::optional<WindowFigures> run_window(const fs::path& folder, const fs::path& program, test::Xvfb& host_x,
                                        BusyDesktop& desktop, int width, int height, int seconds) {
    // A server of its own each round: the root window keeps what an earlier window showed.
    std::string why;
    auto window_x = test::Xvfb::start(
        {.width = width + kScreenMargin, .height = height + kTitleBar + kScreenMargin, .depth = 24}, why);
    if (!window_x) {
        std::fprintf(stderr, "no Xvfb for the window: %s\n", why.c_str());
        return std::nullopt;
    }
    ScreenReader reader(window_x->display());
    if (!reader.ok()) {
        std::fprintf(stderr, "the window's X server cannot be read through MIT-SHM and XDamage\n");
        return std::nullopt;
    }
    // What a read alone costs the server, to tell the window's share of its work (the reads are
    // about one a picture shown, so what this misses is small).
    const double x_idle = process_cpu_seconds(window_x->pid());
    const auto reads_alone = read_screen(reader, 0, 0, kReadingAlone);
    const double read_cpu =
        (process_cpu_seconds(window_x->pid()) - x_idle) / static_cast<double>(std::max<std::size_t>(reads_alone, 1));

    auto started = start_host(folder, 60, seconds, host_x.display());
    if (!started) return std::nullopt;
    auto environment = started->environment;
    environment["DISPLAY"] = window_x->display();
    environment["LOCALAPPDATA"] = (folder / "window-local").string();
    environment["CORVANE_LOG"] = std::getenv("CORVANE_BENCH_WINDOW_LOG") ? std::getenv("CORVANE_BENCH_WINDOW_LOG")
                                                                         : "corvane=warn,corvane_client=info";
    const auto log = folder / "window.log";
    fs::create_directories(folder / "client");
    // Its output goes to a file: a pipe nobody reads would stop its logging, and with it the window.
    test::BackgroundChild window(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" >\"$CORVANE_BENCH_LOG\" 2>&1", program.string(), "--state",
         (folder / "client").string(), "--link", started->link, "--loopback", "--name", "Bench window", "--window",
         fmt::format("0,0,{}x{}", width, height + kTitleBar), "--exit-after", std::to_string(seconds + 120)},
        [&] {
            auto all = environment;
            all["CORVANE_BENCH_LOG"] = log.string();
            return all;
        }());

    std::optional<std::pair<int, int>> stamp;
    const auto give_up = Clock::now() + std::chrono::seconds(90);
    while (!stamp && Clock::now() < give_up && !window.wait_for_exit(std::chrono::milliseconds(200))) {
        stamp = reader.find_stamp(width + kScreenMargin, height + kTitleBar + kScreenMargin);
    }
    if (!stamp) {
        std::fprintf(stderr, "the window showed no stamped picture:\n%s\n", file_text(log).c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);

    // Where the window's time goes, for a developer who asks: perf's record of the measurement.
    std::unique_ptr<test::BackgroundChild> profile;
    if (const char* profiles = std::getenv("CORVANE_BENCH_PERF")) {
        profile = std::make_unique<test::BackgroundChild>(
            "/usr/bin/perf",
            std::vector<std::string>{"record", "-g", "-q", "-p", std::to_string(window.pid()), "-o",
                                     (fs::path(profiles) / (folder.filename().string() + ".data")).string(), "--",
                                     "sleep", std::to_string(seconds)},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    }
    const int host_pid = started->host->pid();
    const double window_before = process_cpu_seconds(window.pid());
    const double x_before = process_cpu_seconds(window_x->pid());
    const double host_before = process_cpu_seconds(host_pid);
    const auto start = Clock::now();
    std::map<std::uint16_t, std::int64_t> shown;
    const auto reads = read_screen_changes(reader, stamp->first, stamp->second, std::chrono::seconds(seconds),
                                           [&](std::uint16_t counter) { shown.emplace(counter, monotonic_ns()); });
    WindowFigures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.window_cpu = process_cpu_seconds(window.pid()) - window_before;
    figures.xserver_cpu = process_cpu_seconds(window_x->pid()) - x_before - read_cpu * static_cast<double>(reads);
    figures.host_cpu = process_cpu_seconds(host_pid) - host_before;
    figures.window_rss_mb = process_peak_rss_mb(window.pid());
    if (profile) profile->wait_for_exit();
    figures.pictures = static_cast<double>(shown.size());
    const auto changes = desktop.changes();
    std::tie(figures.change_ms, figures.changes_drawn) = change_delays(changes, shown);
    figures.held = held_changes(changes, shown);
    keep_round(folder, changes, shown, log);
    return figures;
}

// A window to measure: the program's, and another build's where one is given.
struct WindowProgram {
    std::string label;
    fs::path program;
};

std::vector<WindowProgram> window_programs() {
    const char* window = std::getenv("CORVANE_BENCH_WINDOW");
    std::vector<WindowProgram> programs{{"window", window ? fs::path(window) : test::corvane_program()}};
    if (const char* other = std::getenv("CORVANE_BENCH_OTHER_WINDOW")) programs.push_back({"other", other});
    return programs;
}

// One size's rounds, the viewer's and each window's in turn; gives its summary lines.
std::vector<std::string> size_rounds(const fs::path& folder, int width, int height, int seconds, int rounds,
                                     std::chrono::nanoseconds change_period) {
    const std::string viewport = fmt::format("{}x{}", width, height);
    std::string why;
    auto host_x = test::Xvfb::start({.width = width, .height = height, .depth = 24}, why);
    if (!host_x) return {fmt::format("  {:<9} skipped: no Xvfb ({})", viewport, why)};
    BusyDesktop desktop(host_x->display(), width, height, change_period);
    if (!desktop.ok()) return {fmt::format("  {:<9} skipped: the busy display's X server is out of reach", viewport)};

    const auto programs = window_programs();
    const bool holds_changes = change_period.count() >= kHeldChangeNs;
    const auto held_text = [&](const HeldChanges& held) {
        return holds_changes ? fmt::format(", {} of {} held ones", held.stood - held.missed, held.stood) : std::string();
    };
    std::vector<DisplayFigures> viewers;
    std::vector<std::vector<WindowFigures>> windows(programs.size());
    for (int round = 0; round < rounds; ++round) {
        const auto name = fmt::format("{}-{}", viewport, round);
        auto viewed = run_display(folder / (name + "-viewer"), *host_x, desktop, viewport, seconds);
        if (!viewed) return {fmt::format("  {:<9} failed: the viewer did not measure", viewport)};
        const auto& v = *viewed;
        const double viewer_fps = v.pictures / v.seconds;
        std::printf("%-9s viewer: change to decoded %6.2f ms median, %6.2f ms p95   %5.1f pictures a second (%zu of "
                    "%zu changes%s)   decode + convert %5.2f ms processor, %5.2f ms wall (medians)   process %5.2f "
                    "ms a picture   host %.2f cores\n",
                    viewport.c_str(), quantile(v.change_ms, 0.5), quantile(v.change_ms, 0.95), viewer_fps,
                    v.change_ms.size(), v.changes_drawn, held_text(v.held).c_str(),
                    v.viewer.decoder_cpu_median_ms.value_or(0.0), v.viewer.decoder_median_ms,
                    1000.0 * v.viewer.viewer_cpu / std::max(viewer_fps, 1.0), v.viewer.host_cpu);
        viewers.push_back(v);

        for (std::size_t which = 0; which < programs.size(); ++which) {
            const auto& [label, program] = programs[which];
            auto shown = run_window(folder / fmt::format("{}-{}", name, label), program, *host_x, desktop, width,
                                    height, seconds);
            if (!shown) return {fmt::format("  {:<9} failed: the {} did not measure", viewport, label)};
            const auto& w = *shown;
            std::printf("%-9s %-6s change to shown   %6.2f ms median, %6.2f ms p95   %5.1f pictures a second (%zu of "
                        "%zu changes%s)   process %5.2f ms a picture (%.2f cores, %.0f MB)   X server %5.2f ms a "
                        "picture   host %.2f cores\n",
                        viewport.c_str(), (label + ":").c_str(), quantile(w.change_ms, 0.5), quantile(w.change_ms, 0.95),
                        w.shown_fps(), w.change_ms.size(), w.changes_drawn, held_text(w.held).c_str(),
                        w.window_ms(), w.window_cpu / w.seconds, w.window_rss_mb, w.xserver_ms(),
                        w.host_cpu / w.seconds);
            windows[which].push_back(w);
        }
    }

    // The rounds' means, each window against the viewer. The window's processor time a shown
    // picture is set against the viewer's decode and conversion on its thread's processor clock
    // (its wall time grows with a busy machine), once alone and once with what the window's X
    // server spent showing it.
    double decoded_ms = 0, decoded_fps = 0, convert_ms = 0, viewer_ms = 0;
    HeldChanges viewer_held;
    for (const auto& v : viewers) {
        const double n = static_cast<double>(viewers.size());
        decoded_ms += quantile(v.change_ms, 0.5) / n;
        decoded_fps += v.pictures / v.seconds / n;
        convert_ms += v.viewer.decoder_cpu_median_ms.value_or(0.0) / n;
        viewer_ms += 1000.0 * v.viewer.viewer_cpu / std::max(v.pictures / v.seconds, 1.0) / n;
        viewer_held.stood += v.held.stood;
        viewer_held.missed += v.held.missed;
    }
    const auto times = [](double ms, double of) { return of > 0 ? ms / of : 0.0; };
    std::vector<std::string> summary;
    for (std::size_t which = 0; which < programs.size(); ++which) {
        double shown_ms = 0, shown_fps = 0, window_ms = 0, xserver_ms = 0;
        HeldChanges held;
        for (const auto& w : windows[which]) {
            const double n = static_cast<double>(windows[which].size());
            shown_ms += quantile(w.change_ms, 0.5) / n;
            shown_fps += w.shown_fps() / n;
            window_ms += w.window_ms() / n;
            xserver_ms += w.xserver_ms() / n;
            held.stood += w.held.stood;
            held.missed += w.held.missed;
        }
        summary.push_back(fmt::format(
            "  {:<9} {}: change to shown {:.1f} ms median against decoded {:.1f} + 16.7 (goal: within), shown {:.2f}x "
            "of the pictures decoded (goal >= 0.95), processor a shown picture {:.2f}x of the viewer's decode + "
            "convert, {:.2f}x with its X server (goal <= 1.5), {:.2f}x of the viewer's whole process's{}",
            viewport, programs[which].label, shown_ms, decoded_ms, times(shown_fps, decoded_fps),
            times(window_ms, convert_ms), times(window_ms + xserver_ms, convert_ms), times(window_ms, viewer_ms),
            holds_changes ? fmt::format("; changes held 100 ms never shown: {} of {} (the viewer never decoded {} of {})",
                                       held.missed, held.stood, viewer_held.missed, viewer_held.stood)
                         : std::string()));
    }
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_window [seconds] [rounds]\n");
        return 2;
    }
    test::TempFolder temp;
    // The host's user reaches its folders inside.
    ::chmod(temp.path().c_str(), 0755);
    const std::string only = std::getenv("CORVANE_BENCH_ONLY") ? std::getenv("CORVANE_BENCH_ONLY") : "";
    std::chrono::nanoseconds change_period = BusyDesktop::kRefresh;
    if (const char* every = std::getenv("CORVANE_BENCH_CHANGE_MS")) {
        const int ms = std::atoi(every);
        if (ms <= 0) {
            std::fprintf(stderr, "CORVANE_BENCH_CHANGE_MS takes a number of milliseconds, not '%s'\n", every);
            return 2;
        }
        change_period = std::chrono::milliseconds(ms);
    }
    std::printf("window: corvane run (busy display, a change every %.1f ms, 60 fps) -> the real window on Xvfb with "
                "llvmpipe, read off its screen, beside corvane-link-peer's viewer, read from its decoded pictures; %d "
                "s a round, %d rounds each\n",
                std::chrono::duration<double, std::milli>(change_period).count(), seconds, rounds);
    std::vector<std::string> summary;
    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        if (!only.empty() && only != std::to_string(height)) continue;
        auto lines = size_rounds(temp.path(), width, height, seconds, rounds, change_period);
        summary.insert(summary.end(), lines.begin(), lines.end());
    }
    std::printf("\nwhere the window stands (against the viewer of the same run):\n");
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}

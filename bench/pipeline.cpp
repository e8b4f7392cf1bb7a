// The whole picture pipeline against libx265 alone, in the same run: `corvane run --source
// test-pattern` draws, encodes and sends video frames over QUIC on loopback (its session moves
// from the service's relay to a direct path), and corvane-link-peer's viewer decodes them on the
// client's decoder thread. For 1280x720 and 1920x1080 (the viewer's viewport sets the stream's
// size), at the host's default 60 frames a second and at the most frames a second it sends, each
// twice, with a raw round after each (their mean is the baseline):
// - delivered: pictures a second the client decoded, over --seconds after the first picture;
// - raw: pictures a second of libx265 alone (as the host's encoder thread opens it) on the same
//   test pattern frames at the stream's size, frame rate and bitrate, one picture in and its
//   access unit out; their ratio (target at least 0.95, of the raw figure or of the stream's
//   frame rate where that is lower); at 60 a second what is missing counts as dropped;
// - age: from the host's capture time to the decoded picture (through the session's estimate of
//   the host's clock), median and 95th percentile; beside it the host's own encode time (the
//   median of its per-second figures) and the client's decode and conversion time a picture
//   (median), and what is left of the median age: what the road adds (the pattern, the sender,
//   QUIC on loopback, the receiver and the queues);
// - the processor time (cores) and the peak resident memory of host and viewer.
// The test pattern is far easier to encode than a desktop: these are the pipeline's own costs,
// not a desktop's. So then, for 1280x720 and 1920x1080, the host captures a busy display
// (`corvane run` on an Xvfb of the bench's own, its real X11 capture) that an X client of the
// bench changes 60 times a second (busy_desktop.hpp), each change stamped with a counter the
// viewer reads from its decoded pictures (its --stamps), twice, each round followed by libx265
// alone on the display's screens and by ffmpeg's x11grab with libx265 for as long:
// - change to decoded: from a change drawn (after XSync) to the first decoded picture showing
//   it, both on CLOCK_MONOTONIC, median and 95th percentile, with how many changes were shown;
// - the host's and the X server's processor time a delivered picture, from the viewer's first
//   picture to the end of its measurement, beside x11grab's a picture it encoded; the X server's
//   also less what the drawing alone costs it (measured first), the capture's own share;
// - x11grab's rows need ffmpeg on PATH (a baseline only) and are skipped without it.
// It ends with the ratios of the figures the project tracks.
// Each process is its own, so the figures include the handovers between them; the machine's
// other work sways both sides alike.
//
// Usage: bench_pipeline [seconds 10] [raw pictures 240]; CORVANE_BENCH_ENCODER_SPEED=N runs the
// host with --encoder-speed N (its default is the middle value, 50); CORVANE_BENCH_ONLY=pattern
// or display runs only those rounds; CORVANE_BENCH_HOST_LOG=FILTER gives the host that log
// filter (corvane::session=info prints its statistics lines on standard error).

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "raw_x265.hpp"
#include "support/child_process.hpp"
#include "support/xvfb.hpp"
#include "video/test_pattern.hpp"
// Last: it brings Xlib's macros.
#include "viewer_rounds.hpp"

namespace {

using namespace corvane;
using namespace corvane::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMostFps = 120;

// The test pattern's round: the host and the viewer, which pairs by the host's link and measures.
std::optional<ViewerFigures> run_pipeline(const fs::path& folder, const std::string& viewport, int fps, int seconds) {
    auto started = start_host(folder, fps, seconds, {});
    if (!started) return std::nullopt;
    const auto& host = started->host;
    const auto& link = started->link;
    const auto& environment = started->environment;
    const double host_cpu_before = process_cpu_seconds(host->pid());
    rusage children_before{};
    ::getrusage(RUSAGE_CHILDREN, &children_before);
    const auto viewer_start = Clock::now();
    const auto viewed = test::run_child(build_path("corvane-link-peer"),
                                        {"view", "--state", (folder / "viewer").string(), "--link", link, "--loopback",
                                         "--viewport", viewport, "--out", (folder / "first.png").string(),
                                         "--measure-ms", std::to_string(seconds * 1000)},
                                        environment, std::chrono::seconds(seconds) + test::kChildLimit);
    const double viewer_seconds = std::chrono::duration<double>(Clock::now() - viewer_start).count();
    rusage children_after{};
    ::getrusage(RUSAGE_CHILDREN, &children_after);
    auto figures = read_figures(viewed.out);
    if (!figures) {
        std::fprintf(stderr, "the viewer did not measure:\n%s\n", viewed.output().c_str());
        return figures;
    }
    // The host's processor time over the viewer's run (connection and measurement), a second.
    figures->host_cpu = (process_cpu_seconds(host->pid()) - host_cpu_before) / viewer_seconds;
    figures->host_rss_mb = process_peak_rss_mb(host->pid());
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    figures->viewer_cpu = (seconds_of(children_after.ru_utime) + seconds_of(children_after.ru_stime) -
                           seconds_of(children_before.ru_utime) - seconds_of(children_before.ru_stime)) /
                          viewer_seconds;
    figures->viewer_rss_mb = static_cast<double>(children_after.ru_maxrss) / 1024.0;
    return figures;
}

bench::Frame yuv420_frame(std::uint32_t width, std::uint32_t height) {
    bench::Frame frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    if (av_frame_get_buffer(frame.get(), 0) < 0) std::abort();
    return frame;
}

// The test pattern's first frames of the stream.
std::vector<bench::Frame> pattern_frames(const ViewerFigures& stream) {
    std::vector<bench::Frame> frames;
    for (int index = 0; index < 16; ++index) {
        const auto nv12 = host::draw_pattern_nv12(stream.width, stream.height, static_cast<std::uint64_t>(index), false);
        auto frame = yuv420_frame(stream.width, stream.height);
        const std::size_t w = stream.width;
        for (std::uint32_t y = 0; y < stream.height; ++y)
            std::copy_n(nv12.data() + y * w, w, frame->data[0] + y * frame->linesize[0]);
        const auto* chroma = nv12.data() + w * stream.height;
        for (std::uint32_t y = 0; y < stream.height / 2; ++y)
            for (std::size_t x = 0; x < w / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = chroma[y * w + 2 * x];
                frame->data[2][y * frame->linesize[2] + x] = chroma[y * w + 2 * x + 1];
            }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Screens of the busy display as the host's converter makes them (BT.709, studio range), from
// its BGRA.
std::vector<bench::Frame> display_frames(const std::vector<std::vector<std::uint8_t>>& screens, std::uint32_t width,
                                         std::uint32_t height) {
    std::vector<bench::Frame> frames;
    for (const auto& bgra : screens) {
        auto frame = yuv420_frame(width, height);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                const auto* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
                frame->data[0][y * frame->linesize[0] + x] =
                    static_cast<std::uint8_t>(16 + (47 * p[2] + 157 * p[1] + 16 * p[0]) / 256);
                if (y % 2 != 0 || x % 2 != 0) continue;
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] =
                    static_cast<std::uint8_t>(128 + (-26 * p[2] - 87 * p[1] + 112 * p[0]) / 256);
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] =
                    static_cast<std::uint8_t>(128 + (112 * p[2] - 102 * p[1] - 10 * p[0]) / 256);
            }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// libx265 alone on a cycle of frames of the stream, made ready beforehand so that only the
// encoding is timed: pictures a second.
double raw_fps(const ViewerFigures& stream, std::vector<bench::Frame>& frames, int pictures) {
    auto context = bench::open_raw_x265(stream.width, stream.height, stream.fps, stream.bitrate);
    bench::Packet packet(av_packet_alloc());
    const auto encode = [&](int index) {
        AVFrame* frame = frames[static_cast<std::size_t>(index) % frames.size()].get();
        frame->pts = index;
        if (avcodec_send_frame(context.get(), frame) < 0) std::abort();
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) av_packet_unref(packet.get());
    };
    for (int index = 0; index < 10; ++index) encode(index);
    const auto start = Clock::now();
    for (int index = 10; index < 10 + pictures; ++index) encode(index);
    return pictures / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- a busy display ----

// The X server's processor time a second while only the busy desktop draws on it.
double drawing_alone(test::Xvfb& x, int seconds) {
    const double before = process_cpu_seconds(x.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (process_cpu_seconds(x.pid()) - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

// `ffmpeg` on PATH, or empty.
std::string ffmpeg_on_path() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = fs::path(folder.empty() ? "." : folder) / "ffmpeg";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// ffmpeg's x11grab with libx265 on the same display for the same seconds: the baseline of the
// host's capture and encoding, as processor time a picture it encoded, its own and the X server's.
struct GrabFigures {
    double frames = 0;
    double fps = 0;
    double cpu_ms = 0;
    double xserver_ms = 0;
};

std::optional<GrabFigures> run_x11grab(const std::string& ffmpeg, test::Xvfb& x, const std::string& viewport,
                                       int seconds) {
    rusage children_before{};
    ::getrusage(RUSAGE_CHILDREN, &children_before);
    const double x_before = process_cpu_seconds(x.pid());
    const auto start = Clock::now();
    const auto grabbed = test::run_child(
        ffmpeg,
        {"-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1", "-f", "x11grab", "-framerate", "60",
         "-video_size", viewport, "-i", x.display(), "-t", std::to_string(seconds), "-c:v", "libx265", "-preset",
         "ultrafast", "-tune", "zerolatency", "-x265-params", "log-level=error", "-f", "null", "-"},
        {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", x.display()}}, std::chrono::seconds(seconds) + test::kChildLimit);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double x_cpu = process_cpu_seconds(x.pid()) - x_before;
    rusage children_after{};
    ::getrusage(RUSAGE_CHILDREN, &children_after);
    std::string frames;
    static const std::regex frame_line(R"(frame=(\d+))");
    for (std::sregex_iterator it(grabbed.out.begin(), grabbed.out.end(), frame_line), end; it != end; ++it)
        frames = (*it)[1];
    if (grabbed.exit_code != 0 || frames.empty()) {
        std::fprintf(stderr, "ffmpeg's x11grab failed:\n%s\n", grabbed.output().c_str());
        return std::nullopt;
    }
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds_of(children_after.ru_utime) + seconds_of(children_after.ru_stime) -
                       seconds_of(children_before.ru_utime) - seconds_of(children_before.ru_stime);
    GrabFigures figures;
    figures.frames = std::stod(frames);
    figures.fps = figures.frames / elapsed;
    figures.cpu_ms = figures.frames > 0 ? 1000.0 * cpu / figures.frames : 0;
    figures.xserver_ms = figures.frames > 0 ? 1000.0 * x_cpu / figures.frames : 0;
    return figures;
}

// The busy display's rounds for one size: the X server's cost of the drawing alone, then the
// host twice with an x11grab round after each (their mean is the baseline). Gives its summary
// lines.
std::vector<std::string> display_rounds(const fs::path& folder, int width, int height, int seconds, int pictures) {
    std::vector<std::string> summary;
    const std::string viewport = std::to_string(width) + "x" + std::to_string(height);
    std::string why;
    auto x = test::Xvfb::start({.width = width, .height = height, .depth = 24}, why);
    if (!x) {
        std::printf("%-9s busy display: skipped, no Xvfb (%s)\n", viewport.c_str(), why.c_str());
        return summary;
    }
    bench::BusyDesktop desktop(x->display(), width, height);
    if (!desktop.ok()) {
        std::printf("%-9s busy display: skipped, its X server is out of reach\n", viewport.c_str());
        return summary;
    }
    // What the drawing costs the server, to tell the capture's share of its work.
    const double drawing = drawing_alone(*x, std::min(seconds, 5));
    const auto screens = bench::grab_screens(x->display(), width, height, 16);
    const auto above_drawing = [&](double ms, double fps) { return ms - 1000.0 * drawing / std::max(fps, 1.0); };
    const auto ffmpeg = ffmpeg_on_path();
    std::vector<DisplayFigures> rounds;
    std::vector<GrabFigures> grabs;
    std::vector<bench::Frame> frames;
    double raw = 0;
    for (int round = 0; round < 2; ++round) {
        const auto figures = run_display(folder / (viewport + "-display-" + std::to_string(round)), *x, desktop,
                                         viewport, seconds);
        if (!figures) return summary;
        rounds.push_back(*figures);
        // libx265 alone on the display's screens, as the stream encodes them.
        if (frames.empty()) frames = display_frames(screens, figures->viewer.width, figures->viewer.height);
        if (!frames.empty()) raw += raw_fps(figures->viewer, frames, pictures) / 2;
        if (ffmpeg.empty()) continue;
        if (auto grab = run_x11grab(ffmpeg, *x, viewport, seconds)) grabs.push_back(*grab);
    }
    for (const auto& each : rounds) {
        const auto& f = each.viewer;
        std::printf("%-9s busy display at 60 fps, %4.1f Mbit/s: delivered %5.1f fps, %zu of %zu changes drawn shown\n",
                    viewport.c_str(), f.bitrate / 1e6, f.delivered_fps, each.change_ms.size(), each.changes_drawn);
        std::printf("          change to decoded %6.2f ms median, %6.2f ms p95   age %6.2f ms median   host encode "
                    "%5.2f ms median (raw %5.2f ms)   decode %5.2f ms median\n",
                    quantile(each.change_ms, 0.5), quantile(each.change_ms, 0.95), f.age_median_ms,
                    f.host_encoder_median_ms.value_or(0), raw > 0 ? 1000.0 / raw : 0.0, f.decoder_median_ms);
        std::printf("          host %.2f cores, %.0f MB, %.2f ms a picture   viewer %.2f cores, %.0f MB   X server "
                    "%.2f ms a picture (%.2f above the drawing alone)\n",
                    f.host_cpu, f.host_rss_mb, each.host_ms, f.viewer_cpu, f.viewer_rss_mb, each.xserver_ms,
                    above_drawing(each.xserver_ms, each.pictures / each.seconds));
    }
    for (const auto& grab : grabs) {
        std::printf("%-9s x11grab + libx265 (ffmpeg): %5.1f fps, %.2f ms a picture   X server %.2f ms a picture "
                    "(%.2f above the drawing alone)\n",
                    viewport.c_str(), grab.fps, grab.cpu_ms, grab.xserver_ms, above_drawing(grab.xserver_ms, grab.fps));
    }
    if (ffmpeg.empty())
        std::printf("%-9s x11grab rows skipped: they need ffmpeg on PATH (a baseline only; scripts/setup does not "
                    "install it)\n",
                    viewport.c_str());

    double grab_cpu = 0;
    double grab_x = 0;
    for (const auto& grab : grabs) {
        grab_cpu += grab.cpu_ms / static_cast<double>(grabs.size());
        grab_x += above_drawing(grab.xserver_ms, grab.fps) / static_cast<double>(grabs.size());
    }
    for (const auto& each : rounds) {
        std::string line = fmt::format("  {:<9} busy display at 60 fps: change to decoded {:.1f} ms median, p95 {:.1f} "
                                       "(goal <= 25 at 1080p), {:.1f} fps delivered, host encode {:.2f}x of raw",
                                       viewport, quantile(each.change_ms, 0.5), quantile(each.change_ms, 0.95),
                                       each.viewer.delivered_fps,
                                       raw > 0 ? each.viewer.host_encoder_median_ms.value_or(0) * raw / 1000.0 : 0.0);
        if (!grabs.empty()) {
            const double x_work = above_drawing(each.xserver_ms, each.pictures / each.seconds);
            line += fmt::format("\n  {:<9} busy display: host CPU a picture {:.2f}x of x11grab's (goal <= 1.0), X "
                                "server work a picture above the drawing {:.2f}x of x11grab's (goal <= 1.5)",
                                viewport, each.host_ms / grab_cpu, grab_x > 0 ? x_work / grab_x : 0.0);
        }
        summary.push_back(line);
    }
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int pictures = argc > 2 ? std::atoi(argv[2]) : 240;
    if (seconds <= 0 || pictures <= 0) {
        std::fprintf(stderr, "usage: bench_pipeline [seconds] [raw pictures]\n");
        return 2;
    }
    test::TempFolder temp;
    // The host's user reaches its folders inside.
    ::chmod(temp.path().c_str(), 0755);
    const std::string only = std::getenv("CORVANE_BENCH_ONLY") ? std::getenv("CORVANE_BENCH_ONLY") : "";
    const bool pattern_rounds = only != "display";
    const bool display_rounds_run = only != "pattern";
    std::printf("pipeline: corvane run (test pattern, libx265) -> video frames over QUIC on loopback -> the client's "
                "decoder, %d s after the first picture; raw: libx265 alone on the same frames, measured just before "
                "and just after each pipeline round\n",
                seconds);
    struct Row {
        std::string viewport;
        int fps;
        ViewerFigures figures;
        double raw;
    };
    std::vector<Row> rows;
    for (const std::string viewport : {"1280x720", "1920x1080"}) {
        if (!pattern_rounds) break;
        // The host's default rate, then as fast as the host sends.
        for (const int fps : {60, kMostFps}) {
            const auto folder = temp.path() / (viewport + "-" + std::to_string(fps));
            // Raw rounds around the pipeline's, so that both meet the machine's other work alike;
            // the first one needs the stream's size and bitrate, which the pipeline round tells.
            const auto figures = run_pipeline(folder, viewport, fps, seconds);
            if (!figures) return 1;
            auto frames = pattern_frames(*figures);
            const double raw_before = raw_fps(*figures, frames, pictures);
            const auto again = run_pipeline(temp.path() / (viewport + "-" + std::to_string(fps) + "-again"), viewport,
                                            fps, seconds);
            if (!again) return 1;
            const double raw_after = raw_fps(*again, frames, pictures);
            const double raw = (raw_before + raw_after) / 2;
            for (const auto* each : {&*figures, &*again}) {
                const double reachable = std::min<double>(raw, each->fps);
                const double encoder_ms = 1000.0 / raw;
                const double host_ms = each->host_encoder_median_ms.value_or(encoder_ms);
                std::printf("%4ux%-4u %3d fps asked, %5.1f Mbit/s: delivered %6.1f fps   raw %6.1f fps   delivered/%s "
                            "%.3f\n",
                            each->width, each->height, each->fps, each->bitrate / 1e6, each->delivered_fps, raw,
                            raw <= each->fps ? "raw" : "asked", each->delivered_fps / reachable);
                std::printf("          age %6.2f ms median, %6.2f ms p95   host encode %5.2f ms median (raw %5.2f ms)   "
                            "decode %5.2f ms median   road %6.2f ms\n",
                            each->age_median_ms, each->age_p95_ms, host_ms, encoder_ms, each->decoder_median_ms,
                            each->age_median_ms - host_ms - each->decoder_median_ms);
                std::printf("          host %.2f cores, %.0f MB   viewer %.2f cores, %.0f MB\n", each->host_cpu,
                            each->host_rss_mb, each->viewer_cpu, each->viewer_rss_mb);
                rows.push_back(Row{viewport, fps, *each, raw});
            }
        }
    }

    std::vector<std::string> display_summary;
    if (display_rounds_run) {
        std::printf("\nbusy display: an Xvfb of the bench's own whose screen an X client changes 60 times a second "
                    "(scrolling text, a moving colour picture, sliding rectangles), each change stamped with a "
                    "counter the viewer reads from its decoded pictures; `corvane run` captures it; baseline: "
                    "ffmpeg's x11grab with libx265 (ultrafast, zerolatency) on the same display for the same "
                    "seconds, after each host round\n");
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
            auto lines = display_rounds(temp.path(), width, height, seconds, pictures);
            display_summary.insert(display_summary.end(), lines.begin(), lines.end());
        }
    }

    // The figures of the table the project keeps, as ratios to the baseline of the same run.
    std::printf("\nwhere the project stands (ratios to raw libx265, or to x11grab, measured in the same run):\n");
    for (const auto& row : rows) {
        const auto& f = row.figures;
        const double encoder_ms = 1000.0 / row.raw;
        if (row.fps == kMostFps) {
            // The host never offers more than the asked rate, so that is the most it can reach where
            // libx265 alone goes faster.
            const bool raw_is_lower = row.raw <= f.fps;
            std::printf("  %-9s frames encoded when offered as fast as they go: %.2fx of %s (goal >= 0.95)\n",
                        row.viewport.c_str(), f.delivered_fps / std::min<double>(row.raw, f.fps),
                        raw_is_lower ? "raw" : fmt::format("the asked {} fps", f.fps).c_str());
        } else {
            const double dropped = std::max(0.0, 1.0 - f.delivered_fps / std::min<double>(row.raw, row.fps));
            std::printf("  %-9s at 60 fps: %.1f %% dropped (goal 0), host encode %.2fx of raw, change to decoded %.1f "
                        "ms median, p95 %.1f (goal <= 25 at 1080p)\n",
                        row.viewport.c_str(), 100.0 * dropped,
                        f.host_encoder_median_ms.value_or(encoder_ms) / encoder_ms, f.age_median_ms, f.age_p95_ms);
        }
    }
    for (const auto& line : display_summary) std::printf("%s\n", line.c_str());
    return 0;
}

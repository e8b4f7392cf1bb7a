// The first picture end to end, each part its own process: `corvane run` (as an unprivileged
// user, a per-user host that pairs by its link) shares the test pattern or a display of an Xvfb
// of the test's own, and corvane-link-peer's viewer pairs, starts a client session, decodes the
// video on the client's decoder thread and writes its first picture, which the test reads back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame_stamp.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/test_pattern_picture.hpp"
#include "support/x_drawing.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The unprivileged user the host runs as, as a host of one's own runs: root's `corvane run` is an
// administrator's host, with the system's rights.
constexpr uid_t kNobody = 65534;

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

// What the viewer said of its picture: "first picture: PATH (WxH, frame N)".
struct ViewerReport {
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame = 0;
};

std::optional<ViewerReport> viewer_report(const std::string& out) {
    static const std::regex line(R"((?:first picture|picture \d+): (\S+) \((\d+)x(\d+), frame (\d+)\))");
    std::smatch match;
    if (!std::regex_search(out, match, line)) return std::nullopt;
    return ViewerReport{match[1], static_cast<std::uint32_t>(std::stoul(match[2])),
                        static_cast<std::uint32_t>(std::stoul(match[3])),
                        static_cast<std::uint32_t>(std::stoul(match[4]))};
}

// How often `text` stands in the log.
std::size_t times_in(const std::string& log, std::string_view text) {
    std::size_t times = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++times;
    return times;
}

// The rates the software encoder took in place, in kbps, in their order.
std::vector<std::uint32_t> rates_taken_in_place(const std::string& log) {
    static const std::regex line(R"(encoder: libx265 at (\d+) kbps from the next picture, in place)");
    std::vector<std::uint32_t> rates;
    for (std::sregex_iterator each(log.begin(), log.end(), line), end; each != end; ++each) {
        rates.push_back(static_cast<std::uint32_t>(std::stoul((*each)[1])));
    }
    return rates;
}

class FirstPictureTest : public ::testing::Test {
protected:
    FirstPictureTest() {
        for (const auto* sub : {"home", "appdata", "local", "state"}) {
            fs::create_directories(temp_.path() / sub);
            if (::chown((temp_.path() / sub).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        // The host's user must reach the program: a build folder inside a private one is out of
        // its reach.
        std::error_code linked;
        fs::create_hard_link(corvane_program(), user_program(), linked);
        if (linked) fs::copy_file(corvane_program(), user_program());
    }

    fs::path user_program() const { return temp_.path() / "corvane"; }

    std::map<std::string, std::string> environment(std::string_view local, const std::string& display = {}) const {
        std::map<std::string, std::string> environment{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"NO_COLOR", "1"},
        };
        if (!display.empty()) environment["DISPLAY"] = display;
        environment.insert(more_environment_.begin(), more_environment_.end());
        return environment;
    }

    // `corvane run` as the unprivileged user, approving pairing by itself; its pairing link.
    std::string start_host(const std::vector<std::string>& words, const std::string& display = {}) {
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", user_program().string(),
                                     "run", "--state", (temp_.path() / "state").string(), "--service", service_.url(),
                                     "--name", "Picture host", "--pair", "--auto-approve-pairing", "--allow-loopback",
                                     "--log-file", log_file().string(), "--exit-after", "120"};
        all.insert(all.end(), words.begin(), words.end());
        host_ = std::make_unique<BackgroundChild>("/usr/bin/setpriv", all, environment("local", display));
        for (auto line = host_->read_line(); !line.empty() || !host_->wait_for_exit(0ms); line = host_->read_line()) {
            if (line.starts_with("corvane://pair?")) return line;
        }
        return {};
    }

    // The viewer again, to the host it paired with: its output once it has ended.
    ChildResult view_again(const std::string& viewport) const {
        return run_child(build_path("corvane-link-peer"),
                         {"view", "--state", (temp_.path() / "viewer").string(), "--name", "Viewer", "--loopback",
                          "--viewport", viewport, "--out", (temp_.path() / "picture.png").string()},
                         environment("viewer-local"));
    }

    // The viewer, pairing by the link and keeping the `picture`-th picture: its output once it
    // has ended.
    ChildResult view(const std::string& link, const std::string& viewport, int picture = 1,
                     const std::vector<std::string>& more = {}) const {
        std::vector<std::string> words{"view", "--state", (temp_.path() / "viewer").string(), "--link", link,
                                       "--name", "Viewer", "--loopback", "--viewport", viewport, "--picture",
                                       std::to_string(picture), "--out", (temp_.path() / "picture.png").string()};
        words.insert(words.end(), more.begin(), more.end());
        return run_child(build_path("corvane-link-peer"), words, environment("viewer-local"));
    }

    // The viewer in the background, to the host it paired with, staying `stay` in the session after
    // its picture.
    std::unique_ptr<BackgroundChild> view_in_background(const std::string& viewport,
                                                        std::chrono::milliseconds stay) const {
        return std::make_unique<BackgroundChild>(
            build_path("corvane-link-peer"),
            std::vector<std::string>{"view", "--state", (temp_.path() / "viewer").string(), "--name", "Viewer",
                                     "--loopback", "--viewport", viewport, "--stay-ms", std::to_string(stay.count()),
                                     "--out", (temp_.path() / "picture.png").string()},
            environment("viewer-local"));
    }

    fs::path log_file() const { return temp_.path() / "state" / "run.log"; }
    std::string log() const {
        std::ifstream in(log_file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Whether the host has heard `count` sessions' hellos within the limit.
    bool heard_hellos(std::size_t count, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto text = log();
            std::size_t heard = 0;
            for (auto at = text.find("session: hello from"); at != std::string::npos;
                 at = text.find("session: hello from", at + 1))
                ++heard;
            if (heard >= count) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    // Whether the host's log holds `text` within the limit.
    bool logged(std::string_view text, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // A host of the test pattern that logs its encoder's own lines, paired with a viewer whose
    // stream left its encoder kept.
    void start_host_with_a_kept_encoder() {
        more_environment_["CORVANE_LOG"] = "corvane=info,vererav=info,corvane::encoder=debug";
        const auto link = start_host({"--source", "test-pattern"});
        ASSERT_FALSE(link.empty()) << log();
        const auto paired = view(link, "1280x720");
        ASSERT_EQ(paired.exit_code, 0) << paired.output() << log();
        ASSERT_TRUE(logged("encoder: libx265 kept for the next stream with its settings", 30s)) << log();
    }

    TempFolder temp_;
    SignalService service_;
    std::unique_ptr<BackgroundChild> host_;
    std::map<std::string, std::string> more_environment_;
};

// The test pattern: the 30th picture's squares show the number of the pattern's frame it came
// from (never below the number of frames sent before it, as every frame sent was drawn), and its
// bars have the pattern's colours with the brightness ramp where that number puts it.
TEST_F(FirstPictureTest, TheTestPatternArrivesWithItsFrameNumberAndColourBars) {
    const auto link = start_host({"--source", "test-pattern"});
    ASSERT_FALSE(link.empty()) << log();
    const auto viewed = view(link, "1280x720", 30);
    ASSERT_EQ(viewed.exit_code, 0) << viewed.output() << log();
    const auto report = viewer_report(viewed.out);
    ASSERT_TRUE(report) << viewed.out;
    EXPECT_EQ(report->path, (temp_.path() / "picture.png").string());
    EXPECT_EQ(report->width, 1280u);
    EXPECT_EQ(report->height, 720u);
    const auto picture = read_png(report->path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, report->width);
    EXPECT_EQ(picture->height, report->height);

    const auto number = pattern_number(*picture);
    EXPECT_GE(number, report->frame);
    EXPECT_GE(report->frame, 29u);

    EXPECT_TRUE(shows_colour_bars(*picture));
    // What the viewer and the host said, to tell a lost frame from a wrong picture.
    if (HasFailure()) ADD_FAILURE() << "picture of frame " << number << "\n" << viewed.output() << log();
}

// A viewer that comes back finds the encoder the one before it left open (libx265 does not free
// all of an encoder it closes, so a host that opened one for each session grew without end); its
// stream starts at a keyframe of its own, and its picture is the pattern's, colour bars and all.
TEST_F(FirstPictureTest, TheNextViewerTakesTheEncoderOverAndSeesThePattern) {
    more_environment_["CORVANE_LOG"] = "corvane=info,vererav=info,corvane::encoder=debug";
    const auto link = start_host({"--source", "test-pattern"});
    ASSERT_FALSE(link.empty()) << log();
    const auto first = view(link, "1280x720", 3);
    ASSERT_EQ(first.exit_code, 0) << first.output() << log();
    ASSERT_TRUE(logged("encoder: libx265 kept for the next stream with its settings", 30s)) << log();
    EXPECT_EQ(log().find("taken over"), std::string::npos) << log();

    const auto again = view_again("1280x720");
    ASSERT_EQ(again.exit_code, 0) << again.output() << log();
    EXPECT_NE(log().find("encoder: libx265 taken over from the stream before"), std::string::npos) << log();
    const auto report = viewer_report(again.out);
    ASSERT_TRUE(report) << again.out;
    const auto picture = read_png(report->path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280u);
    EXPECT_EQ(picture->height, 720u);
    EXPECT_TRUE(shows_colour_bars(*picture));
    EXPECT_GE(pattern_number(*picture), report->frame);
    EXPECT_EQ(report->frame, 0u) << "the stream's very first picture decodes";
}

// A viewer that stops reading for 2 s (stopped, as a viewer whose link stalls) fills the link:
// the host drops frames, asks for keyframes and cuts its bit rate, then raises it step by step
// once the drops are over. Every change of rate reaches the running encoder in place: no encoder
// opens beside the one the session took over, and no keyframe comes out that a drop, the stream's
// start or the client did not ask for.
TEST_F(FirstPictureTest, AViewerThatStopsReadingHasItsRateCutAndRaisedInPlace) {
    ASSERT_NO_FATAL_FAILURE(start_host_with_a_kept_encoder());
    ASSERT_EQ(times_in(log(), "encoder: libx265 opened"), 1u) << log();

    const auto viewer = view_in_background("1280x720", 20s);
    ASSERT_FALSE(line_starting(*viewer, "first picture").empty()) << log();
    // A host that a busy machine slows fills the link later: it stops again, a few times at most,
    // until the host dropped frames.
    for (int stop = 0; stop < 3 && !logged("bitrate cut to", 0ms); ++stop) {
        viewer->signal(SIGSTOP);
        std::this_thread::sleep_for(2s);
        viewer->signal(SIGCONT);
        logged("bitrate cut to", 3s);
    }
    const auto ended = viewer->wait_for_exit(60s);
    ASSERT_TRUE(ended) << log();
    EXPECT_EQ(*ended, 0) << log();
    ASSERT_TRUE(logged("encoder: libx265 kept for the next stream with its settings", 30s)) << log();

    const auto text = log();
    ASSERT_NE(text.find("bitrate cut to"), std::string::npos) << "the stalled link dropped nothing\n" << text;
    const auto rates = rates_taken_in_place(text);
    ASSERT_FALSE(rates.empty()) << text;
    const auto lowest = std::min_element(rates.begin(), rates.end());
    EXPECT_TRUE(std::any_of(lowest, rates.end(), [&](std::uint32_t rate) { return rate > *lowest; }))
        << "the rate was cut and never raised again\n" << text;
    EXPECT_EQ(times_in(text, "encoder: libx265 opened"), 1u) << "a change of rate opened an encoder\n" << text;
    EXPECT_NE(text.find("encoder: libx265 taken over from the stream before"), std::string::npos) << text;
    EXPECT_LE(times_in(text, "encoder: keyframe given out"), times_in(text, "encoder: keyframe asked"))
        << "the encoder made keyframes nobody asked for\n" << text;
}

// A viewer that comes back while its first session still runs replaces that session; the new
// session's stream waits for the old one's encoder to go back and takes it over, instead of
// opening a second encoder beside it.
TEST_F(FirstPictureTest, AViewerThatReplacesItsSessionTakesThatSessionsEncoderOver) {
    ASSERT_NO_FATAL_FAILURE(start_host_with_a_kept_encoder());

    const auto first = view_in_background("1280x720", 30s);
    ASSERT_FALSE(line_starting(*first, "first picture").empty()) << log();
    const auto again = view_again("1280x720");
    ASSERT_EQ(again.exit_code, 0) << again.output() << log();
    first->wait_for_exit(30s);

    const auto text = log();
    EXPECT_NE(text.find("replacing the session of"), std::string::npos) << text;
    EXPECT_EQ(times_in(text, "encoder: libx265 opened"), 1u) << "a second encoder opened beside the first\n" << text;
    EXPECT_EQ(times_in(text, "encoder: libx265 taken over from the stream before"), 2u) << text;
}

// A display of an X server of the test's own, with rectangles of known colours on it: each comes
// through in its place and colour (the picture scaled to the stream's size, if it is).
TEST_F(FirstPictureTest, AnXvfbDisplayArrivesWithItsRectangles) {
    std::string why;
    auto x = Xvfb::start({.width = 1280, .height = 720}, why);
    if (!x) GTEST_SKIP() << why;
    ASSERT_TRUE(x->set_monitor("MAIN", "1280/340x720/190+0+0", why)) << why;
    auto drawing = XDrawing::open(x->display());
    ASSERT_TRUE(drawing);
    struct Rectangle {
        int x, y, width, height;
        std::uint8_t red, green, blue;
    };
    const std::vector<Rectangle> rectangles = {
        {0, 0, 1280, 720, 40, 40, 40},         // the background
        {80, 80, 320, 200, 220, 40, 40},       // red
        {520, 120, 240, 360, 40, 190, 70},     // green
        {880, 400, 300, 220, 50, 70, 210},     // blue
        {200, 460, 200, 160, 235, 235, 235},   // white
    };
    for (const auto& r : rectangles) drawing->fill(r.x, r.y, r.width, r.height, r.red, r.green, r.blue);

    const auto link = start_host({"--source", "display"}, x->display());
    ASSERT_FALSE(link.empty()) << log();
    const auto viewed = view(link, "1280x720");
    ASSERT_EQ(viewed.exit_code, 0) << viewed.output() << log();
    const auto report = viewer_report(viewed.out);
    ASSERT_TRUE(report) << viewed.out;
    const auto picture = read_png(report->path);
    ASSERT_TRUE(picture);
    ASSERT_GT(picture->width, 0u);
    const double sx = picture->width / 1280.0;
    const double sy = picture->height / 720.0;
    EXPECT_NEAR(sx, sy, 0.01) << "the display's shape is kept";
    // Each rectangle's inside, away from its edges; the background's in its empty top right.
    const auto inside = [&](int x0, int y0, int x1, int y1) {
        return picture->mean(static_cast<int>(x0 * sx) + 8, static_cast<int>(y0 * sy) + 8,
                             static_cast<int>(x1 * sx) - 8, static_cast<int>(y1 * sy) - 8);
    };
    EXPECT_TRUE(near(inside(1200, 0, 1280, 80), Rgb{40, 40, 40}, 10)) << "background";
    for (std::size_t i = 1; i < rectangles.size(); ++i) {
        const auto& r = rectangles[i];
        EXPECT_TRUE(near(inside(r.x, r.y, r.x + r.width, r.y + r.height), Rgb{double(r.red), double(r.green), double(r.blue)}, 10))
            << "rectangle " << i;
    }
}

// The viewer's --stamps: the counter drawn on the display comes back from every decoded picture
// that holds it whole, each with the monotonic time it was ready, and a picture never reads as
// another counter.
TEST_F(FirstPictureTest, TheViewerReadsTheCounterStampedOnTheDisplay) {
    std::string why;
    auto x = Xvfb::start({.width = 1280, .height = 720}, why);
    if (!x) GTEST_SKIP() << why;
    auto drawing = XDrawing::open(x->display());
    ASSERT_TRUE(drawing);
    drawing->fill(0, 0, 1280, 720, 90, 120, 160);
    constexpr std::uint16_t kCounter = 0xB5C3;
    for (int index = 0; index < peer::kStampBlocks; ++index) {
        const std::uint8_t level = peer::stamp_block_white(kCounter, index) ? 255 : 0;
        drawing->fill(index * peer::kStampBlock, 0, peer::kStampBlock, peer::kStampBlock, level, level, level);
    }

    const auto link = start_host({"--source", "display"}, x->display());
    ASSERT_FALSE(link.empty()) << log();
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const auto stamps = temp_.path() / "stamps.txt";
    auto viewing = std::async(std::launch::async, [&] {
        return view(link, "1280x720", 1, {"--measure-ms", "700", "--stamps", stamps.string()});
    });
    // The host sends a picture when the screen changed: a square below the stamp keeps changing.
    for (int step = 0; viewing.wait_for(20ms) != std::future_status::ready; ++step) {
        const std::uint8_t level = step % 2 == 0 ? 200 : 60;
        drawing->fill(500, 300, 200, 200, level, level, 0);
    }
    const auto viewed = viewing.get();
    timespec after{};
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    ASSERT_EQ(viewed.exit_code, 0) << viewed.output() << log();
    std::smatch said;
    ASSERT_TRUE(std::regex_search(viewed.out, said, std::regex(R"(stamps: (\d+) pictures, (\d+) stamped)")))
        << viewed.out;
    std::ifstream in(stamps);
    std::string counter;
    std::int64_t ready_ns = 0;
    std::size_t lines = 0;
    std::size_t stamped = 0;
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    while (in >> counter >> ready_ns) {
        ++lines;
        EXPECT_GE(ready_ns, ns(before));
        EXPECT_LE(ready_ns, ns(after));
        if (counter == "-") continue;
        ++stamped;
        EXPECT_EQ(counter, std::to_string(kCounter));
    }
    EXPECT_EQ(std::to_string(lines), said[1].str());
    EXPECT_EQ(std::to_string(stamped), said[2].str());
    EXPECT_GE(stamped, 1u) << viewed.out;
}

// The desktop's X server restarts under a running host (as after a crash or a new sign-in):
// every session after it gets its picture from the new server, with the host injecting input
// there, and the host still ends when asked.
TEST_F(FirstPictureTest, AHostOutlivesItsXServersRestart) {
    std::string why;
    auto x = Xvfb::start({.width = 1280, .height = 720}, why);
    if (!x) GTEST_SKIP() << why;
    const auto link = start_host({"--source", "display", "--input", "inject"}, x->display());
    ASSERT_FALSE(link.empty()) << log();
    const auto before = view(link, "640x360");
    ASSERT_EQ(before.exit_code, 0) << before.output() << log();

    x->kill_server();
    ASSERT_TRUE(x->restart_server(why)) << why;
    for (int session = 1; session <= 3; ++session) {
        const auto viewed = view_again("640x360");
        EXPECT_EQ(viewed.exit_code, 0) << "session " << session << " after the restart\n" << viewed.output() << log();
        const auto report = viewer_report(viewed.out);
        ASSERT_TRUE(report) << viewed.out;
        EXPECT_EQ(report->width, 640u);
    }

    host_->signal(SIGTERM);
    // It ends within moments; the limit is for a loaded machine, and fails a host that hangs.
    const auto ended = host_->wait_for_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "SIGTERM left the host running\n" << log();
    EXPECT_EQ(*ended, 0) << log();
}

// The desktop's X server restarts again and again as sessions start, at moments spread over a
// session's first steps, and once between sessions: the host lives through every restart, a
// session on the last server has its picture, and SIGTERM still ends the host. Its faults show
// only now and then, so it runs many times, several copies at once beside a busy processor
// (scripts/stress-x-restarts), outside the suite.
TEST_F(FirstPictureTest, DISABLED_AHostLivesThroughXServerRestartsAsSessionsStart) {
    constexpr int kRestarts = 6;
    std::string why;
    auto x = Xvfb::start({.width = 1280, .height = 720}, why);
    if (!x) GTEST_SKIP() << why;
    const auto link = start_host({"--source", "display", "--input", "inject"}, x->display());
    ASSERT_FALSE(link.empty()) << log();
    const auto first = view(link, "640x360");
    ASSERT_EQ(first.exit_code, 0) << first.output() << log();

    std::size_t sessions = 1;
    for (int restart = 0; restart < kRestarts; ++restart) {
        // The first restart comes between sessions; each later one a little further into a session.
        std::optional<BackgroundChild> viewer;
        if (restart > 0) {
            viewer.emplace(build_path("corvane-link-peer"),
                           std::vector<std::string>{"view", "--state", (temp_.path() / "viewer").string(), "--name",
                                                    "Viewer", "--loopback", "--viewport", "640x360", "--out",
                                                    (temp_.path() / "picture.png").string()},
                           environment("viewer-local"));
            ASSERT_TRUE(heard_hellos(++sessions, 30s)) << "restart " << restart << "\n" << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(15 * (restart - 1)));
        }
        x->kill_server();
        ASSERT_TRUE(x->restart_server(why)) << why;
        if (viewer) viewer->wait_for_exit(30s);
        const auto ended = host_->wait_for_exit(0ms);
        ASSERT_FALSE(ended) << "the host ended at restart " << restart << " (exit code " << *ended << ", -1 for a signal)\n"
                            << log();
    }

    const auto last = view_again("640x360");
    EXPECT_EQ(last.exit_code, 0) << last.output() << log();
    host_->signal(SIGTERM);
    const auto ended = host_->wait_for_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "SIGTERM left the host running\n" << log();
    EXPECT_EQ(*ended, 0) << log();
}

// The desktop's X server stops answering during a session (stopped, as a hung server is): SIGTERM
// still ends the host at once, without waiting for the server to answer again.
TEST_F(FirstPictureTest, SigtermEndsTheHostWhileItsXServerHangs) {
    std::string why;
    auto x = Xvfb::start({.width = 1280, .height = 720}, why);
    if (!x) GTEST_SKIP() << why;
    const auto link = start_host({"--source", "display", "--input", "inject"}, x->display());
    ASSERT_FALSE(link.empty()) << log();
    // The viewer stays in the session after its first picture, so that the capture and the
    // cursor look at the server when it stops.
    BackgroundChild viewer(build_path("corvane-link-peer"),
                           {"view", "--state", (temp_.path() / "viewer").string(), "--link", link, "--name", "Viewer",
                            "--loopback", "--viewport", "640x360", "--until-bye", "--out",
                            (temp_.path() / "picture.png").string()},
                           environment("viewer-local"));
    ASSERT_FALSE(line_starting(viewer, "first picture: ").empty()) << log();

    ::kill(x->pid(), SIGSTOP);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{x->pid()};
    // The session's threads meet the stopped server within their next look at it.
    std::this_thread::sleep_for(300ms);
    host_->signal(SIGTERM);
    // Two seconds are the host's own bound; the limit here leaves room for a loaded machine and
    // fails a host that waits for its server, which it did until the server went on.
    const auto ended = host_->wait_for_exit(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << "SIGTERM left the host waiting for its stopped X server\n" << log();
    EXPECT_EQ(*ended, 0) << log();
}

// Reading a stamp from pictures made here: it survives an encoder's noise, and a stamp in the
// middle of a change, a smeared block or a picture too small for it reads as none.
TEST(FrameStamp, ReadsTheCounterOrNothing) {
    constexpr std::uint64_t kWidth = 1100;
    constexpr std::uint64_t kHeight = 40;
    const auto stamped = [](std::uint16_t counter, int noise) {
        std::vector<std::uint8_t> rgba(kWidth * kHeight * 4, 128);
        std::uint32_t seed = counter + 1u;
        for (std::uint64_t y = 0; y < kHeight; ++y)
            for (std::uint64_t x = 0; x < kWidth; ++x) {
                const int block = static_cast<int>(x) / peer::kStampBlock;
                if (y >= static_cast<std::uint64_t>(peer::kStampHeight) || block >= peer::kStampBlocks) continue;
                const int base = peer::stamp_block_white(counter, block) ? 255 - noise : noise;
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    const int jitter = noise == 0 ? 0 : static_cast<int>(seed >> 24) % (noise + 1) - noise / 2;
                    rgba[(y * kWidth + x) * 4 + c] = static_cast<std::uint8_t>(std::clamp(base + jitter, 0, 255));
                }
            }
        return rgba;
    };
    for (const std::uint16_t counter : {0, 1, 0x8000, 0xB5C3, 0xFFFF}) {
        EXPECT_EQ(peer::read_stamp(stamped(counter, 0), kWidth, kHeight), counter);
        EXPECT_EQ(peer::read_stamp(stamped(counter, 40), kWidth, kHeight), counter) << "with noise";
    }
    auto grey = stamped(0xB5C3, 0);
    for (std::uint64_t y = 0; y < 32; ++y)
        std::fill_n(grey.begin() + static_cast<std::ptrdiff_t>((y * kWidth + 3 * 32) * 4), 32 * 4, std::uint8_t{128});
    EXPECT_FALSE(peer::read_stamp(grey, kWidth, kHeight)) << "a grey block";
    auto flipped = stamped(0xB5C3, 0);
    const std::uint8_t other = peer::stamp_block_white(0xB5C3, 20) ? 0 : 255;
    for (std::uint64_t y = 0; y < 32; ++y)
        std::fill_n(flipped.begin() + static_cast<std::ptrdiff_t>((y * kWidth + 20 * 32) * 4), 32 * 4, other);
    EXPECT_FALSE(peer::read_stamp(flipped, kWidth, kHeight)) << "a complement that disagrees";
    EXPECT_FALSE(peer::read_stamp(std::vector<std::uint8_t>(1000 * 40 * 4, 255), 1000, 40)) << "too narrow";
    EXPECT_FALSE(peer::read_stamp(std::vector<std::uint8_t>(10, 255), kWidth, kHeight)) << "too few bytes";
}

}  // namespace
}  // namespace corvane::test

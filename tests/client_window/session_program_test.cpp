// A session end to end on two X servers of the test's own: `corvane run` shares the display of
// the host's Xvfb (real X capture, XTest injection, the X clipboard) and the program's window runs
// on the client's Xvfb, driven there through XTest as a person would. What the host's display
// received is read by X clients on it: typed text, the pointer's place, buttons, the clipboard.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "client_window/keyboard_usages.hpp"
#include "client_window/window_fixture.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/crash_points.hpp"
#include "support/test_pattern_picture.hpp"
#include "support/windows_words.hpp"
#include "support/window_desktop.hpp"
#include "support/x_clipboard_peer.hpp"
#include "support/x_drawing.hpp"
#include "support/x_input_recorder.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_text_reader.hpp"
#include "support/xvfb.hpp"
#include "window/displays_panel.hpp"
#include "window/session_menu.hpp"
#include "window/session_upkeep.hpp"

// Last: Xlib's macros would rewrite the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr int kHostWidth = 800;
constexpr int kHostHeight = 600;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;

// Polls until `done` holds, at most `limit`, doing `meanwhile` between looks.
bool eventually(const std::function<bool()>& done, const std::function<void()>& meanwhile = [] {},
                std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        meanwhile();
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class SessionProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        host_x_ = test::Xvfb::start({.width = kHostWidth, .height = kHostHeight}, why);
        if (!host_x_) GTEST_SKIP() << why;
        client_x_ = test::Xvfb::start({.width = kWindowWidth, .height = kWindowHeight}, why);
        if (!client_x_) GTEST_SKIP() << why;
        for (const auto* sub : {"home", "appdata", "local", "client", "state"}) {
            fs::create_directories(temp_.path() / sub);
            if (::chown((temp_.path() / sub).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        std::error_code linked;
        fs::create_hard_link(test::corvane_program(), user_program(), linked);
        if (linked) fs::copy_file(test::corvane_program(), user_program());
    }

    fs::path user_program() const { return temp_.path() / "corvane"; }
    fs::path client_folder() const { return temp_.path() / "client"; }
    fs::path screenshot() const { return client_folder() / "window.png"; }
    fs::path host_log() const { return temp_.path() / "state" / "run.log"; }
    std::string host_output() const {
        std::ifstream in(host_log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The keys the host logged, each "usage down|up mods=N".
    std::vector<std::string> logged_host_keys() const {
        std::vector<std::string> keys;
        std::istringstream lines(host_output());
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("key usage 0x");
            if (at != std::string::npos) keys.push_back(line.substr(at + 10));
        }
        return keys;
    }

    std::map<std::string, std::string> environment(std::string_view local, const std::string& display,
                                                   const std::map<std::string, std::string>& more = {}) const {
        std::map<std::string, std::string> all{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"NO_COLOR", "1"},
            {"DISPLAY", display},
        };
        all.insert(more.begin(), more.end());
        return all;
    }

    // The host on the host's display, paired with the client folder as the window keeps it.
    void start_host_and_pair() {
        host_ = std::make_unique<test::BackgroundChild>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", user_program().string(), "run",
                                     "--state", (temp_.path() / "state").string(), "--service", service_.url(),
                                     "--name", host_name_, "--pair", "--auto-approve-pairing", "--allow-loopback",
                                     "--source", "display", "--log-file", host_log().string(), "--exit-after", "170",
                                     "--input", host_input_},
            environment("local", host_x_->display(), host_environment_));
        std::string link;
        for (auto line = host_->read_line(); !line.empty() || !host_->wait_for_exit(0ms); line = host_->read_line()) {
            if (line.starts_with("corvane://pair?")) {
                link = line;
                break;
            }
        }
        ASSERT_FALSE(link.empty()) << host_output();
        const auto paired = test::run_child(build_path("corvane-link-peer"),
                                            {"client", "--state", client_folder().string(), "--link", link, "--name",
                                             "Window", "--loopback"},
                                            environment("client-local", client_x_->display()));
        ASSERT_EQ(paired.exit_code, 0) << paired.output() << host_output();
        const auto saved = read_file(client_folder() / "host");
        const auto space = saved.find(' ');
        ASSERT_NE(space, std::string::npos) << saved;
        HostEntry entry;
        entry.host_id = saved.substr(0, space);
        entry.name = "Desk";
        entry.service_url = saved.substr(space + 1, saved.find_last_not_of("\n ") - space);
        write_file(client_folder() / "hosts.json", host_list_to_json(HostList{entry}));
    }

    // The window on the client's display, its log read line by line; returns once the host's
    // welcome arrived.
    void start_window(const std::string& scale, double shot_after) {
        std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" 2>&1", user_program().string(),
                                       "--state", client_folder().string(), "--window",
                                       fmt::format("0,0,{}x{}", kWindowWidth, kWindowHeight), "--host", "Desk",
                                       "--loopback", "--name", "Window", "--scale", scale, "--screenshot-after",
                                       fmt::format("{}", shot_after), "--screenshot", screenshot().string(),
                                       "--exit-after", "80"};
        window_lines_.clear();
        window_ = std::make_unique<test::BackgroundChild>(
            "/bin/sh", words, environment("client-local", client_x_->display(), window_environment_));
        ASSERT_TRUE(read_window_until("welcome from " + host_name_.substr(0, 3), 60s)) << window_log() << host_output();
    }

    // openbox on the client's display, managing the window and the test's own windows; null (a
    // failure noted) when it does not start.
    std::unique_ptr<test::RunningWindowManager> start_window_manager() {
        std::string why;
        auto manager = test::RunningWindowManager::start(
            client_x_->display(),
            {{"DISPLAY", client_x_->display()}, {"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "home").string()}},
            why);
        EXPECT_TRUE(manager) << why;
        return manager;
    }

    // A desktop for keys held as the keyboard moves: openbox, a host that logs each key it takes
    // without injecting it, the window, and a window of the test's own ("Other") that has the
    // keyboard.
    struct KeyDesk {
        std::unique_ptr<test::RunningWindowManager> window_manager;
        std::unique_ptr<test::XDrawing> screen;
        std::unique_ptr<test::TestWindow> other;
    };
    void open_key_desk(KeyDesk& desk) {
        host_input_ = "dry-run";
        desk.window_manager = start_window_manager();
        ASSERT_TRUE(desk.window_manager);
        ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
        ASSERT_NO_FATAL_FAILURE(start_window("native", 70));
        desk.screen = test::XDrawing::open(client_x_->display());
        ASSERT_TRUE(desk.screen);
        desk.other = std::make_unique<test::TestWindow>(client_x_->display(),
                                                        test::TestWindow::Options{.title = "Other", .x = 100, .y = 100});
        ASSERT_TRUE(eventually([&] { return desk.screen->has_focus("Other"); }, [&] { drain_window(); }));
    }

    // Reads the window's log until a line holds the text (or the time is up).
    bool read_window_until(std::string_view text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = window_->read_line(200ms);
            if (line.empty()) continue;
            window_lines_.push_back(line);
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Whatever the window logged by now.
    void drain_window() {
        for (auto line = window_->read_line(1ms); !line.empty(); line = window_->read_line(1ms)) {
            window_lines_.push_back(line);
        }
    }
    std::size_t window_lines_with(std::string_view text) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            window_lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    std::string window_log() const {
        std::string all;
        for (const auto& line : window_lines_) all += line + "\n";
        return all;
    }

    // Types text on the client's display as a US keyboard would.
    void type_text(test::XKeyboard& keyboard, std::string_view text) {
        const unsigned shift = keyboard.keycode_of(XK_Shift_L);
        for (const char c : text) {
            unsigned long keysym = static_cast<unsigned char>(c);
            bool shifted = false;
            if (c >= 'A' && c <= 'Z') {
                keysym = static_cast<unsigned long>(c - 'A' + 'a');
                shifted = true;
            }
            if (c == ',') keysym = XK_comma;
            if (c == ' ') keysym = XK_space;
            const unsigned keycode = keyboard.keycode_of(keysym);
            ASSERT_NE(keycode, 0u) << c;
            if (shifted) keyboard.press(shift);
            keyboard.tap(keycode);
            if (shifted) keyboard.release(shift);
            // A person types a few keys a second; the window sees each in its own frame.
            std::this_thread::sleep_for(30ms);
        }
    }

    // Holds a key pressed at `pressed` until it has repeated in the window that got the keys just
    // now, as a person holds a key for a second: the server's repeat delay since the press, and ten
    // of its repeats from now. No client but the one with the keys sees a repeat, so the server's
    // own timing says when they came.
    static void hold_until_repeated(test::XKeyboard& keyboard, std::chrono::steady_clock::time_point pressed) {
        const auto repeat = keyboard.repeat_timing();
        const auto now = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(std::max(pressed + repeat.delay, now) + 10 * repeat.interval);
    }

    // Points at the host pixel through the window's picture at (left, top) with `scale` window
    // pixels per host pixel, and clicks there; the place the host's display saw the click.
    std::optional<test::XInputRecorder::Point> click_at(test::XKeyboard& client, test::XInputRecorder& host_side,
                                                        float left, float top, float scale, int x, int y) {
        // The middle of the window pixel that shows the host pixel. Until the first picture
        // arrives the window cannot place the picture, so the pointer moves again while the
        // host's pointer is elsewhere, as a person's hand would.
        const int to_x = static_cast<int>(left + (x + 0.5f) * scale);
        const int to_y = static_cast<int>(top + (y + 0.5f) * scale);
        client.move_pointer(to_x, to_y);
        const bool arrived = eventually([&] {
            const auto at = host_side.pointer();
            return std::abs(at.x - x) <= 1 && std::abs(at.y - y) <= 1;
        }, [&] {
            drain_window();
            client.move_pointer(to_x + 3, to_y + 3);
            std::this_thread::sleep_for(50ms);
            client.move_pointer(to_x, to_y);
            std::this_thread::sleep_for(200ms);
        });
        EXPECT_TRUE(arrived) << "the pointer is at " << host_side.pointer().x << "," << host_side.pointer().y;
        host_side.take();
        client.click(1);
        std::optional<test::XInputRecorder::Point> clicked;
        eventually([&] {
            for (const auto& event : host_side.take()) {
                if (event.kind == test::XInputRecorder::Event::Kind::ButtonDown && event.detail == 1) {
                    clicked = test::XInputRecorder::Point{event.x, event.y};
                }
            }
            return clicked.has_value();
        }, [&] { drain_window(); });
        return clicked;
    }

    // How the host takes the client's input, and what the host and the window get beside the
    // usual environment.
    std::string host_input_ = "inject";
    // The name the host calls itself.
    std::string host_name_ = "Desk";
    std::map<std::string, std::string> host_environment_;
    std::map<std::string, std::string> window_environment_;

    test::TempFolder temp_;
    test::SignalService service_;
    std::unique_ptr<test::Xvfb> host_x_;
    std::unique_ptr<test::Xvfb> client_x_;
    std::unique_ptr<test::BackgroundChild> host_;
    std::unique_ptr<test::BackgroundChild> window_;
    std::vector<std::string> window_lines_;
};

// At one window pixel per host pixel: typed text, a click, the wheel, the clipboard both ways,
// and a screenshot with the statistics overlay.
TEST_F(SessionProgram, TheWindowTypesClicksScrollsAndSharesTheClipboard) {
    const auto drawing = test::XDrawing::open(host_x_->display());
    ASSERT_TRUE(drawing);
    drawing->fill(0, 0, kHostWidth, kHostHeight, 40, 40, 40);
    drawing->fill(200, 150, 400, 300, 220, 40, 40);
    std::string why;
    auto reader = test::XTextReader::open(host_x_->display(), why);
    ASSERT_TRUE(reader) << why;
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    ASSERT_NO_FATAL_FAILURE(start_window("native", 20));
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;

    // At native scale the 800 × 600 picture sits in the middle of the 1280 × 676 points below the
    // window's title bar.
    const float left = (kWindowWidth - kHostWidth) / 2.0f;
    const float top = kWindowBarHeight + (kWindowHeight - kWindowBarHeight - kHostHeight) / 2.0f;
    client->move_pointer(static_cast<int>(left) + 400, static_cast<int>(top) + 100);

    // The statistics overlay, for the screenshot.
    const unsigned ctrl = client->keycode_of(XK_Control_L);
    const unsigned alt = client->keycode_of(XK_Alt_L);
    client->press(ctrl);
    client->press(alt);
    client->tap(client->keycode_of(XK_s));
    client->release(alt);
    client->release(ctrl);

    type_text(*client, "Hello, world");
    std::string typed;
    EXPECT_TRUE(eventually([&] {
        typed += reader->take_text();
        return typed == "Hello, world";
    }, [&] { drain_window(); })) << "typed: " << typed << "\n" << window_log() << host_output();
    reader.reset();

    auto recorder = test::XInputRecorder::open(host_x_->display(), why);
    ASSERT_TRUE(recorder) << why;
    const auto clicked = click_at(*client, *recorder, left, top, 1.0f, 100, 50);
    ASSERT_TRUE(clicked) << window_log() << host_output();
    EXPECT_LE(std::abs(clicked->x - 100), 1) << clicked->x;
    EXPECT_LE(std::abs(clicked->y - 50), 1) << clicked->y;

    // A notch of the wheel toward the user scrolls the host down (X's button 5).
    recorder->take();
    client->click(5);
    EXPECT_TRUE(eventually([&] {
        const auto events = recorder->take();
        return std::ranges::any_of(events, [](const auto& event) {
            return event.kind == test::XInputRecorder::Event::Kind::ButtonDown && event.detail == 5;
        });
    }, [&] { drain_window(); })) << window_log() << host_output();

    // The clipboard, each way once. The copy in the window's desktop lands while the window is
    // still writing the host's text into it: the window's thread is held just after its write woke
    // the clipboard's own thread (strace holds its writes to event objects), and the copy made
    // meanwhile is another program's, for the window to offer the host, not the window's own.
    const auto host_clipboard = test::XClipboardPeer::open(host_x_->display());
    const auto client_clipboard = test::XClipboardPeer::open(client_x_->display());
    ASSERT_TRUE(host_clipboard && client_clipboard);
    const auto client_screen = test::XDrawing::open(client_x_->display());
    ASSERT_TRUE(client_screen);
    {
        const test::EventWritesHeld held(window_->pid(), 3s);
        if (!held.holding()) ADD_FAILURE() << "strace is not installed, or may not trace here";
        host_clipboard->copy_text("copied on the host");
        // Pasted as soon as the window holds the clipboard, which comes before its write returns.
        EXPECT_TRUE(eventually([&] { return client_clipboard->paste() == "copied on the host"; }, [&] { drain_window(); }))
            << window_log() << host_output();
        // The window offers what is copied while it has the keyboard focus, which it took on opening.
        ASSERT_TRUE(client_screen->has_focus("Corvane - Desk")) << "the window has no keyboard focus\n" << window_log();
        client_clipboard->copy_text("copied in the window");
        // The window's clipboard thread counts the copy as soon as the server tells it, long
        // before the hold would end by itself; the hold ends here.
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(eventually([&] { return host_clipboard->paste() == "copied in the window"; }, [&] { drain_window(); }))
        << window_log() << host_output();

    drain_window();
    const std::string shot_line = "screenshot " + screenshot().string() + ": saved";
    ASSERT_TRUE(window_lines_with(shot_line) == 1 || read_window_until(shot_line, 60s)) << window_log();
    drain_window();
    EXPECT_EQ(window_lines_with("clipboard: took 18 character(s) from the host"), 1u) << window_log();
    EXPECT_EQ(window_lines_with("clipboard: sending 20 character(s) to the host"), 1u) << window_log();
    EXPECT_EQ(window_lines_with("clipboard: sending"), 1u) << "nothing goes back\n" << window_log();

    const auto picture = test::read_png(screenshot());
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, static_cast<std::uint32_t>(kWindowWidth));
    // The host's red rectangle at its place, and its grey around it.
    EXPECT_TRUE(test::near(picture->mean(static_cast<int>(left) + 260, static_cast<int>(top) + 200,
                                         static_cast<int>(left) + 540, static_cast<int>(top) + 400),
                           test::Rgb{220, 40, 40}, 16));
    EXPECT_TRUE(test::near(picture->mean(static_cast<int>(left) + 650, static_cast<int>(top) + 20,
                                         static_cast<int>(left) + 780, static_cast<int>(top) + 120),
                           test::Rgb{40, 40, 40}, 16));
    // The statistics' white text at the bottom left, where the host's picture is dark grey.
    std::size_t white = 0;
    for (int y = kWindowHeight - 140; y < kWindowHeight; ++y) {
        for (int x = 0; x < 520; ++x) {
            const auto* p = &picture->rgba[(static_cast<std::size_t>(y) * picture->width + x) * 4];
            white += (p[0] > 200 && p[1] > 200 && p[2] > 200) ? 1 : 0;
        }
    }
    EXPECT_GT(white, 200u) << "the statistics overlay";
}

// Fitted into the window, a click still lands on the host pixel it shows.
TEST_F(SessionProgram, AClickOnAFittedPictureLandsOnItsHostPixel) {
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    std::string why;
    auto recorder = test::XInputRecorder::open(host_x_->display(), why);
    ASSERT_TRUE(recorder) << why;
    ASSERT_NO_FATAL_FAILURE(start_window("fit", 70));
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;
    // 800 × 600 fitted into the 1280 × 676 below the title bar: 676/600 window pixels a host
    // pixel, centred across, from the bar down.
    const float scale = (kWindowHeight - kWindowBarHeight) / kHostHeight;
    const float left = (kWindowWidth - kHostWidth * scale) / 2.0f;
    for (const auto& [x, y] : {std::pair{300, 200}, std::pair{701, 433}}) {
        const auto clicked = click_at(*client, *recorder, left, kWindowBarHeight, scale, x, y);
        ASSERT_TRUE(clicked) << window_log() << host_output();
        EXPECT_LE(std::abs(clicked->x - x), 1) << clicked->x << " for " << x;
        EXPECT_LE(std::abs(clicked->y - y), 1) << clicked->y << " for " << y;
    }

}

// A pen that touches down on the picture draws on the host with its pressure and its barrel
// button; one that touches down beside the picture stays the window's. The readings come from a
// pen script (Xvfb has no tablet); the host, taking input without injecting it, logs what the pen
// did there.
TEST_F(SessionProgram, APenThatTouchesDownOnThePictureReachesTheHost) {
    const fs::path script = temp_.path() / "pen-script";
    std::ofstream(script).flush();
    host_input_ = "dry-run";
    host_environment_ = {{"CORVANE_LOG", "corvane=info,corvane::input=debug"}};
    window_environment_ = {{"CORVANE_TEST_PEN", script.string()}};
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    ASSERT_NO_FATAL_FAILURE(start_window("native", 70));
    std::string why;
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;

    // At native scale the 800 × 600 picture spans window pixels 240 to 1039 and, below the
    // 44-pixel title bar, 82 to 681: window pixel (660, 392) shows host pixel (420, 310).
    // The stroke in three steps a few frames apart, as a hand draws: a pen state and a sample sent
    // in the same instant could reach the host in either order.
    const std::vector<std::string> steps = {
        "640 382 - 0 0 0 range\n"
        "640 382 0.5 10 -20 90 range contact barrel\n",
        "660 392 0.75 10 -20 90 range contact barrel\n",
        "660 392 - 10 -20 90 range barrel\n"
        "660 392 - 0 0 0\n",
    };
    const auto host_said = [&](std::string_view text) { return host_output().find(text) != std::string::npos; };
    // Where the host's pen frames of a pressure landed, in the host's log from `from` on.
    const auto frames_at_pressure = [&](int pressure, std::size_t from = 0) {
        std::vector<std::pair<int, int>> places;
        const std::string all = host_output();
        std::istringstream lines(all.substr(std::min(from, all.size())));
        for (std::string line; std::getline(lines, line);) {
            int x = 0;
            int y = 0;
            int p = 0;
            const auto at = line.find("pen frame at ");
            if (at == std::string::npos) continue;
            if (std::sscanf(line.c_str() + at, "pen frame at %d,%d, pressure %d of 65535", &x, &y, &p) == 3 &&
                p == pressure) {
                places.emplace_back(x, y);
            }
        }
        return places;
    };
    const auto near = [](const std::vector<std::pair<int, int>>& places, int x, int y) {
        return std::ranges::any_of(places, [&](const auto& at) {
            return std::abs(at.first - x) <= 1 && std::abs(at.second - y) <= 1;
        });
    };
    // Until the picture is up the window claims no stroke beside where it will be; the pointer's
    // moves make the window draw frames.
    int rounds = 0;
    const bool drawn = eventually([&] {
        return host_said("input (dry-run, not injected): pen down, barrel button") &&
               near(frames_at_pressure(49151), 420, 310);
    }, [&] {
        if (rounds++ % 6 == 0) std::ofstream(script, std::ios::app) << steps[rounds / 6 % steps.size()];
        drain_window();
        client->move_pointer(5 + rounds % 2, 700);
    });
    ASSERT_TRUE(drawn) << window_log() << host_output();
    EXPECT_TRUE(near(frames_at_pressure(32768), 400, 300)) << "the touch-down\n" << host_output();

    // With the picture up, the pen lifted and away, a stroke beside the picture, then one on it
    // that says the first was read.
    const std::size_t seen = host_output().size();
    std::ofstream(script, std::ios::app) << "660 392 - 0 0 0\n"
                                            "100 360 0.25 0 0 0 range contact\n"
                                            "120 380 0.25 0 0 0 range contact\n"
                                            "120 380 - 0 0 0\n";
    rounds = 0;
    EXPECT_TRUE(eventually([&] { return !frames_at_pressure(8192, seen).empty(); }, [&] {
        if (rounds++ == 6) {
            std::ofstream(script, std::ios::app) << "640 382 0.125 0 0 0 range contact\n"
                                                    "640 382 - 0 0 0\n";
        }
        drain_window();
        client->move_pointer(5 + rounds % 2, 700);
    })) << host_output();
    EXPECT_TRUE(frames_at_pressure(16384, seen).empty()) << "the stroke beside the picture\n" << host_output();
    EXPECT_FALSE(host_said("pen down, eraser")) << host_output();
}

// The features of the window's log line of the host's welcome.
std::vector<std::string> welcome_features(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        const auto at = line.find("features [");
        if (at == std::string::npos) continue;
        const auto end = line.find(']', at);
        std::vector<std::string> words;
        std::string rest = line.substr(at + 10, end - at - 10);
        for (std::size_t start = 0; start < rest.size();) {
            auto comma = rest.find(", ", start);
            if (comma == std::string::npos) comma = rest.size();
            words.push_back(rest.substr(start, comma - start));
            start = comma + 2;
        }
        return words;
    }
    return {};
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// The window's chrome against a host of three RandR monitors, each filled with a colour of its
// own, on a desktop with openbox: the display switcher held with Ctrl+left Alt, the menu's
// Ctrl+Alt+Del reaching the host's X server as six keys, and the title bar moving the window.
TEST_F(SessionProgram, TheChromeSwitchesDisplaysSendsCtrlAltDelAndMovesTheWindow) {
    // A host screen of three 640 × 480 monitors side by side.
    std::string why;
    host_x_.reset();
    host_x_ = test::Xvfb::start({.width = 1920, .height = 480}, why);
    ASSERT_TRUE(host_x_) << why;
    ASSERT_TRUE(host_x_->set_monitor("LEFT", "640/170x480/130+0+0", why)) << why;
    ASSERT_TRUE(host_x_->set_monitor("MIDDLE", "640/170x480/130+640+0", why)) << why;
    ASSERT_TRUE(host_x_->set_monitor("RIGHT", "640/170x480/130+1280+0", why)) << why;
    const auto drawing = test::XDrawing::open(host_x_->display());
    ASSERT_TRUE(drawing);
    const test::Rgb colours[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};
    for (int i = 0; i < 3; ++i) drawing->fill(640 * i, 0, 640, 480, static_cast<std::uint8_t>(colours[i].red), static_cast<std::uint8_t>(colours[i].green), static_cast<std::uint8_t>(colours[i].blue));

    std::map<std::string, std::string> wm_environment{{"DISPLAY", client_x_->display()}, {"PATH", "/usr/bin:/bin"},
                                                      {"HOME", (temp_.path() / "home").string()}};
    // Openbox's own keys would take Ctrl+Alt+Right (the next desktop) before the window sees it.
    const fs::path openbox_config = temp_.path() / "openbox-rc.xml";
    write_file(openbox_config, "<?xml version=\"1.0\"?>\n"
                               "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><keyboard/></openbox_config>\n");
    test::BackgroundChild openbox("/usr/bin/openbox", {"--sm-disable", "--config-file", openbox_config.string()},
                                  wm_environment);
    ASSERT_TRUE(eventually([&] { return test::window_manager_announced(client_x_->display()); })) << "openbox did not start";

    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    constexpr int kWidth = 1000;
    constexpr int kHeight = 640;
    const std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" 2>&1", user_program().string(), "--state",
                                         client_folder().string(), "--window", fmt::format("40,30,{}x{}", kWidth, kHeight),
                                         "--host", "Desk", "--loopback", "--name", "Window", "--scale", "fit",
                                         "--exit-after", "150"};
    window_ = std::make_unique<test::BackgroundChild>("/bin/sh", words, environment("client-local", client_x_->display()));
    ASSERT_TRUE(read_window_until("welcome from Desk", 60s)) << window_log() << host_output();
    const auto features = welcome_features(window_lines_);
    ASSERT_TRUE(has_word(features, "displays")) << window_log();

    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;
    const auto client_screen = test::XDrawing::open(client_x_->display());
    ASSERT_TRUE(client_screen);
    std::optional<test::XDrawing::Place> place;
    ASSERT_TRUE(eventually([&] {
        place = client_screen->find_window("Corvane - Desk");
        return place && place->width == kWidth;
    }, [&] { drain_window(); })) << window_log();
    // What the window shows now; none while the window manager has it elsewhere or resized.
    const auto window_picture = [&]() -> std::optional<test::Picture> {
        const auto at = client_screen->find_window("Corvane - Desk");
        if (!at || at->width != kWidth || at->height != kHeight) return std::nullopt;
        return client_screen->read(*at);
    };
    // The picture fills the window's height at the host monitor's 4:3, centred.
    const auto picture_colour = [&] {
        const auto shot = window_picture();
        if (!shot) return test::Rgb{-1000, -1000, -1000};
        return shot->mean(kWidth / 2 - 40, kHeight / 2 + 60, kWidth / 2 + 40, kHeight / 2 + 120);
    };
    // The host starts on one of its displays; two steps right wrap around to the one left of it.
    std::optional<std::size_t> first;
    ASSERT_TRUE(eventually([&] {
        const auto seen = picture_colour();
        for (std::size_t i = 0; i < 3; ++i) {
            if (test::near(seen, colours[i], 20)) first = i;
        }
        return first.has_value();
    }, [&] { drain_window(); })) << "a display's picture\n" << window_log();
    const std::size_t chosen = (*first + 2) % 3;

    // Click into the window so that it has the keyboard, below the title bar.
    client->move_pointer(place->x + kWidth / 2, place->y + kHeight - 40);
    client->click(1);
    ASSERT_TRUE(eventually([&] { return client_screen->has_focus("Corvane - Desk"); })) << window_log();

    // Hold Ctrl+left Alt: the panel opens; Right, Right marks the display two steps on.
    const unsigned ctrl = client->keycode_of(XK_Control_L);
    const unsigned alt = client->keycode_of(XK_Alt_L);
    const unsigned right = client->keycode_of(XK_Right);
    client->press(ctrl);
    client->press(alt);
    ASSERT_TRUE(read_window_until("switcher: held open on display", 20s)) << window_log();
    std::this_thread::sleep_for(300ms);
    client->tap(right);
    std::this_thread::sleep_for(300ms);
    client->tap(right);

    // The panel as the layout puts it below the title bar: each display's rectangle shows that
    // display's preview, the marked one grown by 4 with a white frame.
    const float panel_size = displays_panel_size(kHeight - kWindowBarHeight);
    const int panel_top = static_cast<int>(kWindowBarHeight);
    const std::vector<protocol::DisplayInfo> host_displays{
        {.id = 1, .x = 0, .y = 0, .width = 640, .height = 480},
        {.id = 2, .x = 640, .y = 0, .width = 640, .height = 480},
        {.id = 3, .x = 1280, .y = 0, .width = 640, .height = 480}};
    const auto rects = layout_display_rects(host_displays, kWidth - 2 * kDisplaysMargin,
                                            panel_size - kDisplaysLayoutTop - kDisplaysLayoutBottom, kDisplaysGap);
    ASSERT_EQ(rects.size(), 3u);
    const auto panel_shows_previews = [&] {
        const auto picture = window_picture();
        if (!picture) return false;
        const auto& shot = *picture;
        for (std::size_t i = 0; i < 3; ++i) {
            const int left = static_cast<int>(kDisplaysMargin + rects[i].x);
            const int top = panel_top + static_cast<int>(kDisplaysLayoutTop + rects[i].y);
            const int w = static_cast<int>(rects[i].width);
            const int h = static_cast<int>(rects[i].height);
            // A preview of that display, or the grey of one still to come.
            const auto inside = shot.mean(left + 12, top + 12, left + w - 12, top + h - 30);
            if (!test::near(inside, colours[i], 30) && !test::near(inside, test::Rgb{48, 48, 48}, 10)) return false;
        }
        // Between the rectangles, the panel's own dark fill.
        const int gap_x = static_cast<int>(kDisplaysMargin + rects[1].x) - 5;
        return static_cast<bool>(
            test::near(shot.mean(gap_x - 1, panel_top + 90, gap_x + 1, panel_top + 150), test::Rgb{20, 22, 27}, 25));
    };
    EXPECT_TRUE(eventually(panel_shows_previews, [&] { drain_window(); })) << [&] {
        const auto at = client_screen->find_window("Corvane - Desk");
        return at ? fmt::format("the window at {},{} {}x{}\n", at->x, at->y, at->width, at->height) : std::string("no window\n");
    }() << window_log();
    {
        // The marked display's white frame, 4 points out from its rectangle.
        const auto picture = window_picture();
        ASSERT_TRUE(picture);
        const auto& shot = *picture;
        const DisplayRect& marked = rects[chosen];
        const int frame_x = static_cast<int>(kDisplaysMargin + marked.x + marked.width) + 3;
        const int mid_y = panel_top + static_cast<int>(kDisplaysLayoutTop + marked.y + marked.height / 2);
        EXPECT_TRUE(test::near(shot.mean(frame_x, mid_y - 10, frame_x + 1, mid_y + 10), test::Rgb{255, 255, 255}, 40));
    }
    client->release(alt);
    client->release(ctrl);
    ASSERT_TRUE(read_window_until("switcher: let go on display", 20s)) << window_log();
    EXPECT_TRUE(eventually([&] { return test::near(picture_colour(), colours[chosen], 20); }, [&] { drain_window(); }))
        << "the chosen display's picture\n" << window_log() << host_output();
    drain_window();
    EXPECT_EQ(window_lines_with("switcher: let go on display"), 1u) << window_log();

    // The menu, opened by "More"; its "Send Ctrl+Alt+Del" row lit under the pointer.
    auto recorder = test::XInputRecorder::open(host_x_->display(), why);
    ASSERT_TRUE(recorder) << why;
    const float more_right = kWidth - 144.0f - 38.0f + 26.0f;
    const auto click_more = [&] {
        client->move_pointer(place->x + static_cast<int>(more_right) - 26, place->y + 22);
        std::this_thread::sleep_for(300ms);
        client->press_button(1);
        std::this_thread::sleep_for(100ms);
        client->release_button(1);
    };
    click_more();
    // Rows of 28 points and separators of 9 below the menu's 6-point padding, as the host's
    // features choose them.
    float y = 22.0f + 15.0f + 6.0f + 6.0f;
    const auto rows = [&](int count) { y += 28.0f * static_cast<float>(count); };
    const auto separator = [&] { y += 9.0f; };
    if (has_word(features, "dataSaver")) rows(1);
    rows(1);
    if (has_word(features, "region")) {
        separator();
        rows(2);
    }
    separator();
    rows(4);
    if (has_word(features, "virtualDisplay")) rows(1);
    if (has_word(features, "hdr")) rows(1);
    if (has_word(features, "quality") || has_word(features, "frameRate")) rows(1);
    if (has_word(features, "windowList")) rows(1);
    separator();
    rows(1);  // "Windows Key"
    const float row_right = more_right - 6.0f;
    const float row_left = row_right - kMenuWidth;
    const int row_x = place->x + static_cast<int>((row_left + row_right) / 2.0f);
    const int row_y = place->y + static_cast<int>(y + 14.0f);
    client->move_pointer(row_x, row_y);
    const auto row_lit = [&] {
        const auto shot = window_picture();
        return shot && static_cast<bool>(test::near(shot->mean(static_cast<int>(row_left) + 8, static_cast<int>(y) + 11,
                                                      static_cast<int>(row_left) + 20, static_cast<int>(y) + 17),
                                            test::Rgb{38, 110, 230}, 20));
    };
    // The menu's dark frame over the blue picture, where the rows above the lit one are.
    const auto menu_open = [&] {
        const auto shot = window_picture();
        return shot && shot->mean(static_cast<int>(row_left) + 8, static_cast<int>(y) - 20,
                                  static_cast<int>(row_left) + 20, static_cast<int>(y) - 10).blue < 120;
    };
    // A click on a busy machine may come while the window is between frames; a person clicks again.
    for (int tries = 0; tries < 3 && !menu_open(); ++tries) {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!menu_open() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
        if (!menu_open()) click_more();
    }
    client->move_pointer(row_x, row_y);
    ASSERT_TRUE(eventually(row_lit, [&] { drain_window(); })) << "the row under the pointer at " << y << "\n"
                                                               << window_log();
    recorder->take();
    client->press_button(1);
    std::this_thread::sleep_for(100ms);
    client->release_button(1);
    const unsigned host_ctrl = recorder->keycode_of(XK_Control_L);
    const unsigned host_alt = recorder->keycode_of(XK_Alt_L);
    const unsigned host_delete = recorder->keycode_of(XK_Delete);
    using Kind = test::XInputRecorder::Event::Kind;
    const std::vector<std::pair<Kind, unsigned>> six{{Kind::KeyDown, host_ctrl}, {Kind::KeyDown, host_alt},
                                                     {Kind::KeyDown, host_delete}, {Kind::KeyUp, host_delete},
                                                     {Kind::KeyUp, host_alt},    {Kind::KeyUp, host_ctrl}};
    std::vector<std::pair<Kind, unsigned>> keys;
    EXPECT_TRUE(eventually([&] {
        for (const auto& event : recorder->take()) {
            if (event.kind == Kind::KeyDown || event.kind == Kind::KeyUp) keys.emplace_back(event.kind, event.detail);
        }
        return keys.size() >= six.size();
    }, [&] { drain_window(); })) << window_log() << host_output();
    EXPECT_EQ(keys, six);

    // A drag of the title bar moves the window. Dragged as a person drags: the button held and
    // the pointer moving on until the window follows it (on a busy machine the window may see the
    // drag, and the window manager take the move, a good while after the press), then further,
    // and let go; a drag the window never followed is let go and made again.
    const auto before = client_screen->find_window("Corvane - Desk");
    ASSERT_TRUE(before);
    const auto followed = [&] {
        const auto now = client_screen->find_window("Corvane - Desk");
        return now && (now->x != before->x || now->y != before->y);
    };
    const int grab_x = before->x + 200;
    const int grab_y = before->y + 20;
    bool following = false;
    for (int tries = 0; tries < 3 && !following; ++tries) {
        client->move_pointer(grab_x, grab_y);
        client->press_button(1);
        std::this_thread::sleep_for(200ms);
        for (int step = 1; step <= 10; ++step) {
            client->move_pointer(grab_x + 4 * step, grab_y + 2 * step);
            std::this_thread::sleep_for(60ms);
        }
        // Small moves to and fro while the move has not begun, for up to 8 s.
        for (int wiggle = 0; wiggle < 80 && !(following = followed()); ++wiggle) {
            client->move_pointer(grab_x + 40 + (wiggle % 2) * 4, grab_y + 20 + (wiggle % 2) * 2);
            std::this_thread::sleep_for(100ms);
            drain_window();
        }
        if (!following) client->release_button(1);
    }
    ASSERT_TRUE(following) << "the window never followed a drag of its title bar from " << grab_x << "," << grab_y << "\n"
                           << window_log();
    // Moving now, the window keeps to the pointer: 120 by 80 further takes it past 60 by 40 of
    // where it was, wherever the move began.
    for (int step = 1; step <= 10; ++step) {
        client->move_pointer(grab_x + 44 + 12 * step, grab_y + 22 + 8 * step);
        std::this_thread::sleep_for(60ms);
    }
    std::optional<test::XDrawing::Place> after;
    const auto moved = [&] {
        after = client_screen->find_window("Corvane - Desk");
        return after && after->x > before->x + 60 && after->y > before->y + 40;
    };
    EXPECT_TRUE(eventually(moved, [&] { drain_window(); })) << "the window stayed near " << before->x << "," << before->y
                                                             << "\n" << window_log();
    client->release_button(1);
    // Let go, it stays where the drag left it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(moved()) << "the window went back from " << (after ? after->x : -1) << "," << (after ? after->y : -1);
}

// A key held down in another program as the window gets the keyboard: X gives the window no press
// of it, only its auto-repeats, and the host, which never saw it go down, gets nothing of it,
// while a key typed afterwards reaches it. The same for a key pressed while the session's menu is
// open and held as it closes. The host takes the input without injecting it and logs each key.
TEST_F(SessionProgram, AKeyHeldBeforeTheWindowHadTheKeyboardSendsTheHostNothing) {
    host_input_ = "dry-run";
    std::string why;
    const auto window_manager = start_window_manager();
    ASSERT_TRUE(window_manager);
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    ASSERT_NO_FATAL_FAILURE(start_window("native", 70));
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;
    const auto client_screen = test::XDrawing::open(client_x_->display());
    ASSERT_TRUE(client_screen);
    const auto host_keys = [&](std::string_view usage) {
        std::size_t count = 0;
        std::istringstream lines(host_output());
        for (std::string line; std::getline(lines, line);) count += line.find(usage) != std::string::npos ? 1 : 0;
        return count;
    };
    const auto type_x = [&](std::size_t times) {
        client->tap(client->keycode_of(XK_x));
        return eventually([&] { return host_keys("key usage 0x1b down") == times; }, [&] { drain_window(); });
    };
    std::optional<test::XDrawing::Place> place;
    ASSERT_TRUE(eventually([&] { return (place = client_screen->find_window("Corvane - Desk")).has_value(); }));

    // Another program's window takes the keyboard as it opens; Z goes down there, and a click
    // on the window, clear of the other one, gives the window the keyboard while Z is held.
    const test::TestWindow other(client_x_->display(), {.title = "Other", .x = 100, .y = 100});
    ASSERT_TRUE(eventually([&] { return client_screen->has_focus("Other"); }, [&] { drain_window(); }));
    const auto other_place = client_screen->find_window("Other");
    ASSERT_TRUE(other_place);
    const int click_x = other_place->x > place->x + 640 ? place->x + 200 : place->x + 1100;
    {
        const test::HeldKey z(client_x_->display(), XK_z);
        const auto pressed = std::chrono::steady_clock::now();
        client_screen->click(click_x, place->y + 600);
        ASSERT_TRUE(eventually([&] { return client_screen->has_focus("Corvane - Desk"); }, [&] { drain_window(); }));
        hold_until_repeated(*client, pressed);
    }
    EXPECT_TRUE(type_x(1)) << window_log() << host_output();
    EXPECT_EQ(host_keys("key usage 0x1d"), 0u) << host_output();

    // The menu, opened by "More" on the title bar, lights that button while it is open.
    const auto menu_open = [&] {
        const auto shot = client_screen->read(*place);
        const int more_x = kWindowWidth - 144 - 38;
        return static_cast<bool>(test::near(shot.mean(more_x - 20, 18, more_x - 16, 26), test::Rgb{70, 70, 70}, 6));
    };
    client_screen->click(place->x + kWindowWidth - 144 - 38, place->y + 22);
    ASSERT_TRUE(eventually(menu_open, [&] { drain_window(); })) << window_log();
    {
        const test::HeldKey z(client_x_->display(), XK_z);
        const auto pressed = std::chrono::steady_clock::now();
        client_screen->click(click_x, place->y + 600);
        ASSERT_TRUE(eventually([&] { return !menu_open(); }, [&] { drain_window(); })) << window_log();
        hold_until_repeated(*client, pressed);
    }
    EXPECT_TRUE(type_x(2)) << window_log() << host_output();
    EXPECT_EQ(host_keys("key usage 0x1d"), 0u) << host_output();
}

// Keys held down in another program as the window gets the keyboard (activated as a task bar
// does, without a click): a modifier is what the keys typed in the window are meant with, so Shift
// and b reach the host as Shift down, b down and up, Shift up, and AltGr and q on a German layout
// as the right Alt and q, each let go at the host as it is let go in the window or as the window
// loses the keyboard; one let go without a key typed in between (an Alt+Tab's Alt) reaches the
// host not at all, nor do the auto-repeats of another key. The same with the system's shortcuts
// taken for the host, when the keyboard grab rather than the window reads the keys. The host takes
// the input without injecting it and logs each key.
TEST_F(SessionProgram, KeysHeldBeforeTheWindowHadTheKeyboardReachTheHostAsMeant) {
    std::string why;
    std::string output;
    KeyDesk desk;
    ASSERT_NO_FATAL_FAILURE(open_key_desk(desk));
    const auto& client_screen = desk.screen;
    // The keys the host holds by its log: pressed and not let go since.
    const auto host_holds = [&] {
        std::set<std::string> held;
        for (const auto& key : logged_host_keys()) {
            const auto usage = key.substr(0, key.find(' '));
            if (key.find(" down ") != std::string::npos) {
                held.insert(usage);
            } else {
                held.erase(usage);
            }
        }
        return held;
    };
    // Whether the window takes the system's shortcuts for the host: it holds the keyboard grabbed
    // then while it has the focus.
    bool system_keys = false;
    // Waits until the keyboard is grabbed as the focus on the window named `title` means: by the
    // window while it takes the system's shortcuts, else by nobody. The window reads the focus's
    // change some time after the server made it, and until it has taken or let go of the
    // keyboard, keys go where they went before.
    const auto settle = [&](const std::string& title) {
        const bool grabbed = system_keys && title == "Corvane - Desk";
        ASSERT_TRUE(eventually([&] { return client_screen->keyboard_grabbed() == grabbed; }, [&] { drain_window(); }))
            << (grabbed ? "the window did not take the keyboard" : "the keyboard stayed grabbed") << " with "
            << title << " focused\n" << window_log();
    };
    // Gives the window named `title` the keyboard as a task bar does; returns once the X server
    // says it has it and, unless `settled` is false, once the keyboard is grabbed as that means.
    const auto focus = [&](const std::string& title, bool settled = true) {
        ASSERT_TRUE(client_screen->activate(title)) << title;
        ASSERT_TRUE(eventually([&] { return client_screen->has_focus(title); }, [&] { drain_window(); }))
            << title << " did not get the keyboard";
        if (settled) {
            ASSERT_NO_FATAL_FAILURE(settle(title));
        }
    };
    // Whether the host logged, after its first `from` keys, a key starting so.
    const auto host_logged = [&](std::size_t from, const std::string& start) {
        const auto keys = logged_host_keys();
        return std::any_of(keys.begin() + static_cast<std::ptrdiff_t>(std::min(from, keys.size())), keys.end(),
                           [&](const std::string& key) { return key.starts_with(start); });
    };
    const auto usage_of = [](unsigned keycode) { return fmt::format("{:#04x}", keyboard_usage(keycode).value_or(0)); };

    // Keycodes by place: left and right Shift, left Alt, the right Alt key (AltGr on "de"), Z, X,
    // B, Q.
    constexpr unsigned kLeftShift = 50;
    constexpr unsigned kRightShift = 62;
    constexpr unsigned kLeftAlt = 64;
    constexpr unsigned kRightAlt = 108;
    constexpr unsigned kZ = 52;
    constexpr unsigned kX = 53;
    constexpr unsigned kB = 56;
    constexpr unsigned kQ = 24;
    using Keys = std::vector<std::string>;
    struct Case {
        const char* what;
        const char* layout;
        unsigned held;
        // The key typed in the window while the other is held, none at all when 0.
        unsigned key;
        // The held key is let go after the focus went back to the other window.
        bool let_go_elsewhere;
        Keys host_gets;
        // What the host gets instead while the system's shortcuts are taken: the keyboard grab
        // tells the two Shift keys apart, the window's modifier state does not.
        std::optional<Keys> host_gets_under_grab{};
    };
    const Case cases[] = {
        {"Shift and b give B", "us", kLeftShift, kB, false,
         {"0xe1 down mods=1", "0x05 down mods=1", "0x05 up mods=1", "0xe1 up mods=0"}},
        {"the right Shift held as the window loses the keyboard is let go there", "us", kRightShift, kB, true,
         {"0xe1 down mods=1", "0x05 down mods=1", "0x05 up mods=1", "0xe1 up mods=0"},
         Keys{"0xe5 down mods=1", "0x05 down mods=1", "0x05 up mods=1", "0xe5 up mods=0"}},
        {"an Alt let go before a key is typed reaches the host not at all", "us", kLeftAlt, 0, false, {}},
        {"Z held repeats into nothing", "us", kZ, kX, false, {"0x1b down mods=0", "0x1b up mods=0"}},
        {"AltGr and q on a German layout", "de", kRightAlt, kQ, false,
         {"0xe6 down mods=4", "0x14 down mods=4", "0x14 up mods=4", "0xe6 up mods=0"}},
    };
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;
    // The key typed in the window after each case, "1": once the host has it, it has had all the
    // case gave it, which came before.
    constexpr unsigned kMark = 10;
    const std::string mark = usage_of(kMark);
    const auto type_mark = [&](std::size_t from) {
        client->tap(kMark);
        return eventually([&] { return host_logged(from, mark + " up"); }, [&] { drain_window(); });
    };
    // The key typed again and again, "2", until the window hands keys to the host once the
    // system's shortcuts are taken; what the host got from a case leaves it out.
    constexpr unsigned kRetyped = 11;
    const std::string retyped = usage_of(kRetyped);
    std::string layout = "us";
    const auto run_cases = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, system_keys ? ", the system's shortcuts taken" : ""));
            if (c.layout != layout) {
                layout = c.layout;
                ASSERT_EQ(client_x_->run("setxkbmap", {layout}, output), 0) << output;
            }
            const Keys& expected = system_keys && c.host_gets_under_grab ? *c.host_gets_under_grab : c.host_gets;
            ASSERT_NO_FATAL_FAILURE(focus("Other"));
            const std::size_t before = logged_host_keys().size();
            // What the host got from the case: its keys before the mark.
            const auto logged = [&] {
                Keys keys;
                const auto all = logged_host_keys();
                for (std::size_t n = before; n < all.size() && !all[n].starts_with(mark + " down"); ++n) {
                    if (!all[n].starts_with(retyped + " ")) keys.push_back(all[n]);
                }
                return keys;
            };
            client->press(c.held);
            const auto pressed = std::chrono::steady_clock::now();
            ASSERT_NO_FATAL_FAILURE(focus("Corvane - Desk"));
            if (c.held == kZ) hold_until_repeated(*client, pressed);
            if (c.key != 0) {
                client->tap(c.key);
                // The key reaches the host before the focus leaves or the held key is let go: the
                // keyboard grab and the window read the keys and the focus each on its own, and
                // the window may learn that the focus left before it has handed the host the key.
                EXPECT_TRUE(eventually([&] { return host_logged(before, usage_of(c.key) + " up"); },
                                       [&] { drain_window(); }))
                    << "the host did not get the key typed\n" << window_log() << host_output();
            }
            if (c.let_go_elsewhere) {
                ASSERT_NO_FATAL_FAILURE(focus("Other", false));
            }
            client->release(c.held);
            if (c.let_go_elsewhere) {
                // A key the window took keeps the keyboard grabbed until it is let go.
                ASSERT_NO_FATAL_FAILURE(settle("Other"));
                ASSERT_NO_FATAL_FAILURE(focus("Corvane - Desk"));
            }
            EXPECT_TRUE(type_mark(before)) << "the host did not get the key typed after the case\n"
                                           << window_log() << host_output();
            // Nothing more came, and nothing stays held on the host.
            EXPECT_EQ(logged(), expected) << host_output();
            EXPECT_EQ(host_holds(), std::set<std::string>{}) << host_output();
        }
    };
    run_cases();

    // Ctrl+Alt+K in the window takes the system's shortcuts for the host.
    ASSERT_EQ(client_x_->run("setxkbmap", {"us"}, output), 0) << output;
    layout = "us";
    ASSERT_NO_FATAL_FAILURE(focus("Corvane - Desk"));
    const std::size_t before_toggle = logged_host_keys().size();
    client->press(test::XKeyboard::kLeftCtrl);
    client->press(test::XKeyboard::kLeftAlt);
    client->tap(client->keycode_of(XK_k));
    client->release(test::XKeyboard::kLeftAlt);
    client->release(test::XKeyboard::kLeftCtrl);
    ASSERT_TRUE(read_window_until("system keys on", 20s)) << window_log();
    // The host got Ctrl and Alt and let them go again.
    ASSERT_TRUE(eventually([&] {
        const auto keys = logged_host_keys();
        const auto let_go = [&](std::string_view usage) {
            return std::any_of(keys.begin() + static_cast<std::ptrdiff_t>(before_toggle), keys.end(),
                               [&](const std::string& key) { return key.starts_with(fmt::format("{} up", usage)); });
        };
        return let_go("0xe0") && let_go("0xe2") && host_holds().empty();
    }, [&] { drain_window(); })) << host_output();
    // Ctrl+Alt may have opened the displays panel, which holds keys back from the host while it
    // closes (the window lets go of the keyboard meanwhile): a key typed then reaches nobody, and is
    // typed again, as a person would, until the host has it.
    system_keys = true;
    const std::size_t before_retyped = logged_host_keys().size();
    bool retyped_arrived = false;
    for (int tries = 0; tries < 10 && !retyped_arrived; ++tries) {
        client->tap(kRetyped);
        retyped_arrived =
            eventually([&] { return host_logged(before_retyped, retyped + " up"); }, [&] { drain_window(); }, 2s);
    }
    ASSERT_TRUE(retyped_arrived) << "the host got no key typed after the system's shortcuts were taken\n"
                                 << window_log() << host_output();
    ASSERT_NO_FATAL_FAILURE(settle("Corvane - Desk"));
    run_cases();
}

// Alt+Tab away from the window, with the system's shortcuts left to this PC: the window manager
// takes the Tab, and the Alt the host got at its press is let go as the window loses the keyboard.
// A Windows host takes an Alt pressed and let go with no key between for a tap of Alt, which opens
// the focused program's menus: the host gets a tap of left Ctrl before the Alt's release, and
// holds nothing afterwards. The host takes the input without injecting it and logs each key.
TEST_F(SessionProgram, AltTabAwayFromTheWindowSendsTheHostNoLoneAltTap) {
    std::string why;
    KeyDesk desk;
    ASSERT_NO_FATAL_FAILURE(open_key_desk(desk));
    const auto& client_screen = desk.screen;
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;
    // The first key typed through XTest makes openbox read the keyboard's map anew, letting go of
    // its shortcuts and taking them again: a Tab typed meanwhile reaches the focused window. Openbox
    // reads what comes to it in order, so once it has activated the window it has its shortcuts back.
    client->tap(client->keycode_of(XK_Shift_L));
    // A Tab held while openbox is slow to show its list must not repeat, which would go on to a
    // further window.
    client->set_repeat(test::XKeyboard::kTab, false);
    ASSERT_TRUE(client_screen->activate("Corvane - Desk"));
    ASSERT_TRUE(eventually([&] { return client_screen->has_focus("Corvane - Desk"); }, [&] { drain_window(); }));
    const std::size_t before = logged_host_keys().size();
    const auto logged = [&] {
        const auto all = logged_host_keys();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };

    client->press(test::XKeyboard::kLeftAlt);
    ASSERT_TRUE(eventually([&] { return !logged().empty(); }, [&] { drain_window(); })) << window_log() << host_output();
    // Openbox takes the keyboard for its cycle only once it has read the Tab, and shows its list
    // of windows then: let go before that, the Alt's release reaches the window, and the cycle
    // never ends. A busy machine can keep openbox from reading it for a long time.
    const std::size_t unframed = client_screen->unframed_windows();
    client->press(test::XKeyboard::kTab);
    EXPECT_TRUE(eventually([&] { return client_screen->unframed_windows() > unframed; }, [&] { drain_window(); }))
        << "openbox showed no list of windows for Alt+Tab";
    std::this_thread::sleep_for(100ms);
    client->release(test::XKeyboard::kTab);
    std::this_thread::sleep_for(100ms);
    client->release(test::XKeyboard::kLeftAlt);
    ASSERT_TRUE(eventually([&] { return client_screen->has_focus("Other"); }, [&] { drain_window(); }))
        << "Alt+Tab did not take the keyboard to the other window";
    const std::vector<std::string> expected{"0xe2 down mods=4", "0xe0 down mods=6", "0xe0 up mods=4", "0xe2 up mods=0"};
    // The Alt's release is the last of it.
    EXPECT_TRUE(eventually([&] {
        const auto keys = logged();
        return std::ranges::any_of(keys, [](const std::string& key) { return key.starts_with("0xe2 up"); });
    }, [&] { drain_window(); })) << window_log() << host_output();
    // Nothing more comes.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logged(), expected) << "the Alt reached the host as a lone tap, or not let go\n" << host_output();
}

// On a German keyboard the key left of Z carries < > and |, and on a Japanese one the Yen and Ro
// keys carry | and _: typed into the window with that layout on both ends, each reaches the
// host's programs as the same character, read as a program on the host reads typed text.
TEST_F(SessionProgram, TheKeyLeftOfZAndTheJapaneseKeysTypeTheirCharactersOnTheHost) {
    std::string why;
    std::string output;
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    ASSERT_NO_FATAL_FAILURE(start_window("native", 70));
    struct Layout {
        std::string name;
        std::string text;
    };
    for (const Layout& layout : {Layout{"de", "a<b>c|"}, Layout{"jp", "a<b>c|_"}}) {
        for (const auto* x : {host_x_.get(), client_x_.get()}) {
            ASSERT_EQ(x->run("setxkbmap", {layout.name}, output), 0) << output;
        }
        auto reader = test::XTextReader::open(host_x_->display(), why);
        ASSERT_TRUE(reader) << why;
        auto client = test::XKeyboard::open(client_x_->display(), why);
        ASSERT_TRUE(client) << why;
        ASSERT_TRUE(client->type_on_layout(layout.text)) << layout.name;
        std::string typed;
        EXPECT_TRUE(eventually([&] {
            typed += reader->take_text();
            return typed.size() >= layout.text.size();
        }, [&] { drain_window(); })) << layout.name << ": " << typed << "\n" << window_log() << host_output();
        EXPECT_EQ(typed, layout.text) << layout.name;
    }
}

// The keycodes of Xvfb's keymap that are modifier keys (Shift, Ctrl, Alt, Super, AltGr and the
// level three and mode switch keys, which the window takes for AltGr, and the fake Alt, Meta,
// Super and Hyper keys): the window sends what they hold by its modifier state, not as keys.
constexpr unsigned kModifierKeycodes[] = {37, 50, 62, 64, 92, 105, 108, 133, 134, 203, 204, 205, 206, 207};

// Every key of the keyboard typed into the window reaches the host as the key at its place:
// the usages the host logs, key by key, are the keyboard table's (the modifier keys go by the
// window's modifier state, tested apart).
TEST_F(SessionProgram, EveryKeyOfTheKeyboardReachesTheHostAsItsUsage) {
    host_input_ = "dry-run";
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    ASSERT_NO_FATAL_FAILURE(start_window("native", 70));
    std::string why;
    auto client = test::XKeyboard::open(client_x_->display(), why);
    ASSERT_TRUE(client) << why;
    std::vector<std::string> expected;
    for (unsigned keycode = 9; keycode <= 255; ++keycode) {
        if (std::ranges::find(kModifierKeycodes, keycode) != std::end(kModifierKeycodes)) continue;
        const auto usage = keyboard_usage(keycode);
        client->tap(keycode);
        std::this_thread::sleep_for(15ms);
        if (usage) expected.push_back(fmt::format("key usage {:#04x} down mods=0", *usage));
    }
    const auto logged = [&] {
        std::vector<std::string> downs;
        std::istringstream lines(host_output());
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("key usage 0x");
            if (at != std::string::npos && line.find(" down ") != std::string::npos) downs.push_back(line.substr(at));
        }
        return downs;
    };
    EXPECT_TRUE(eventually([&] { return logged().size() >= expected.size(); }, [&] { drain_window(); }))
        << window_log() << host_output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logged(), expected) << "logged:\n" << fmt::format("{}", fmt::join(logged(), "\n")) << "\nexpected:\n"
                                  << fmt::format("{}", fmt::join(expected, "\n"));
}

// A host whose name holds control characters, a right-to-left override and 300 letters: the
// window's title, as window managers and task bars read it, names it cleaned and cut, and the
// window's log names it escaped.
TEST_F(SessionProgram, TheHostsNameIsCleanedInTheWindowsTitleAndLog) {
    host_name_ = "Bad\x1b[31m\x07\u202e" "evil" + std::string(300, 'w');
    const std::string shown_name = "Bad[31mevil" + std::string(21, 'w');
    ASSERT_NO_FATAL_FAILURE(start_host_and_pair());
    ASSERT_NO_FATAL_FAILURE(start_window("native", 70));
    const auto client_screen = test::XDrawing::open(client_x_->display());
    ASSERT_TRUE(client_screen);
    std::vector<std::string> names;
    EXPECT_TRUE(eventually([&] {
        names = client_screen->utf8_names();
        return std::ranges::count(names, "Corvane - " + shown_name) == 1;
    }, [&] { drain_window(); })) << window_log();
    for (const auto& name : names) {
        EXPECT_EQ(name.find("\u202e"), std::string::npos) << name;
        EXPECT_EQ(name.find('\x1b'), std::string::npos) << name;
    }
    // So is the window's log, which a terminal shows: the override is written out rather than
    // turning the rest of the line round, and the decoder's target names this build's layer.
    ASSERT_TRUE(read_window_until("decoder: ", 60s)) << window_log();
    EXPECT_EQ(window_lines_with("welcome from Bad\\u{1b}[31m\\u{7}\\u202eevil"), 1u) << window_log();
    for (const auto& line : window_lines_) {
        EXPECT_EQ(line.find("\u202e"), std::string::npos) << line;
        EXPECT_EQ(test::windows_words_in(line), std::vector<std::string>{}) << line;
    }
}

}  // namespace
}  // namespace corvane::client::testing

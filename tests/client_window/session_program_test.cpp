// A session end to end on two X servers of the test's own: `corvane run` shares the display of
// the host's Xvfb (real X capture, XTest injection, the X clipboard) and the program's window runs
// on the client's Xvfb, driven there through XTest as a person would. What the host's display
// received is read by X clients on it: typed text, the pointer's place, buttons, the clipboard.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client_window/window_fixture.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/test_pattern_picture.hpp"
#include "support/x_clipboard_peer.hpp"
#include "support/x_drawing.hpp"
#include "support/x_input_recorder.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_text_reader.hpp"
#include "support/xvfb.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr int kHostWidth = 800;
constexpr int kHostHeight = 600;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;

fs::path build_path(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

// Polls until `done` holds, at most 20 s, doing `meanwhile` between looks.
bool eventually(const std::function<bool()>& done, const std::function<void()>& meanwhile = [] {}) {
    const auto end = std::chrono::steady_clock::now() + 20s;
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
                                     "--name", "Desk", "--pair", "--auto-approve-pairing", "--allow-loopback",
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
        ASSERT_TRUE(read_window_until("welcome from Desk", 60s)) << window_log() << host_output();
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

    // At native scale the 800 × 600 picture sits in the middle of the 1280 × 720 window.
    const float left = (kWindowWidth - kHostWidth) / 2.0f;
    const float top = (kWindowHeight - kHostHeight) / 2.0f;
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

    // The clipboard, each way once.
    const auto host_clipboard = test::XClipboardPeer::open(host_x_->display());
    const auto client_clipboard = test::XClipboardPeer::open(client_x_->display());
    ASSERT_TRUE(host_clipboard && client_clipboard);
    host_clipboard->copy_text("copied on the host");
    EXPECT_TRUE(eventually([&] { return client_clipboard->paste() == "copied on the host"; }, [&] { drain_window(); }))
        << window_log() << host_output();
    client_clipboard->copy_text("copied in the window");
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
    // 800 × 600 fitted into 1280 × 720: 1.2 window pixels a host pixel, 960 wide, centred.
    const float scale = static_cast<float>(kWindowHeight) / kHostHeight;
    const float left = (kWindowWidth - kHostWidth * scale) / 2.0f;
    for (const auto& [x, y] : {std::pair{300, 200}, std::pair{701, 433}}) {
        const auto clicked = click_at(*client, *recorder, left, 0.0f, scale, x, y);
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

    // At native scale the 800 × 600 picture spans window pixels 240 to 1039 and 60 to 659: window
    // pixel (660, 370) shows host pixel (420, 310).
    // The stroke in three steps a few frames apart, as a hand draws: a pen state and a sample sent
    // in the same instant could reach the host in either order.
    const std::vector<std::string> steps = {
        "640 360 - 0 0 0 range\n"
        "640 360 0.5 10 -20 90 range contact barrel\n",
        "660 370 0.75 10 -20 90 range contact barrel\n",
        "660 370 - 10 -20 90 range barrel\n"
        "660 370 - 0 0 0\n",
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
    std::ofstream(script, std::ios::app) << "660 370 - 0 0 0\n"
                                            "100 360 0.25 0 0 0 range contact\n"
                                            "120 380 0.25 0 0 0 range contact\n"
                                            "120 380 - 0 0 0\n";
    rounds = 0;
    EXPECT_TRUE(eventually([&] { return !frames_at_pressure(8192, seen).empty(); }, [&] {
        if (rounds++ == 6) {
            std::ofstream(script, std::ios::app) << "640 360 0.125 0 0 0 range contact\n"
                                                    "640 360 - 0 0 0\n";
        }
        drain_window();
        client->move_pointer(5 + rounds % 2, 700);
    })) << host_output();
    EXPECT_TRUE(frames_at_pressure(16384, seen).empty()) << "the stroke beside the picture\n" << host_output();
    EXPECT_FALSE(host_said("pen down, eraser")) << host_output();
}

}  // namespace
}  // namespace corvane::client::testing

// The program's window put away for real: on an Xvfb of the test's own with openbox and three
// RandR monitors carved with xrandr, in a session with a corvane-link-peer host (which answers
// the session without a picture), --close-after makes the window a small always-on-top window in
// its monitor's corner; a drag through XTest moves it to another monitor's corner, which
// put-away.json remembers; --resume-after gives back the old placement. Every geometry is read
// back through Xlib.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client_window/window_fixture.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/window_desktop.hpp"
#include "support/x_drawing.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until `done` holds, at most 30 s.
bool soon(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::optional<std::string> read_until(test::BackgroundChild& child, std::string_view prefix, std::string& seen) {
    for (;;) {
        auto line = child.read_line();
        if (line.empty()) return std::nullopt;
        seen += line + "\n";
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
}

// A person's pointer through XTest, and the window's state as the window manager keeps it.
class XPointer {
public:
    explicit XPointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~XPointer() {
        if (display_) XCloseDisplay(display_);
    }
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool ready() const { return display_ != nullptr; }
    void move(int x, int y) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
        XSync(display_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    // Whether the window named `title` is kept above the others.
    bool above(const std::string& title) {
        const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
        const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
        const Window window = find(DefaultRootWindow(display_), title);
        if (!window) return false;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display_, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == above;
        }
        if (data) XFree(data);
        return found;
    }

private:
    Window find(Window window, const std::string& title) {
        char* name = nullptr;
        if (XFetchName(display_, window, &name) && name) {
            const bool same = title == name;
            XFree(name);
            if (same) return window;
        }
        Window parent = 0;
        Window top = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, window, &top, &parent, &children, &count)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < count && !found; ++i) found = find(children[i], title);
        if (children) XFree(children);
        return found;
    }

    ::Display* display_;
};

bool same_place(const std::optional<test::XDrawing::Place>& place, int x, int y, int width, int height) {
    return place && place->x == x && place->y == y && place->width == width && place->height == height;
}

std::string describe(const std::optional<test::XDrawing::Place>& place) {
    if (!place) return "not shown";
    return std::to_string(place->width) + "x" + std::to_string(place->height) + " at " + std::to_string(place->x) + "," +
           std::to_string(place->y);
}

class CornerProgram : public test::WindowDesktopFixture {
protected:
    void SetUp() override {
        WindowDesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        carve_three();
        for (const auto* sub : {"home", "appdata", "local", "client", "host"}) fs::create_directories(temp_.path() / sub);
    }

    std::map<std::string, std::string> environment() const {
        auto words = child_environment_;
        words["HOME"] = (temp_.path() / "home").string();
        words["APPDATA"] = (temp_.path() / "appdata").string();
        words["LOCALAPPDATA"] = (temp_.path() / "local").string();
        words["CORVANE_SYSTEM_ROOT"] = root_.path().string();
        words["NO_COLOR"] = "1";
        return words;
    }
    fs::path client_folder() const { return temp_.path() / "client"; }

    test::TempFolder temp_;
};

TEST_F(CornerProgram, CloseAfterPutsTheWindowInItsCornerADragMovesItAndResumeAfterBringsItBack) {
    test::SignalService service;
    std::string host_output;
    test::BackgroundChild host(build_path("corvane-link-peer"),
                               {"host", "--service", service.url(), "--state", (temp_.path() / "host").string(),
                                "--name", "Corner host", "--pair", "--approve", "auto", "--loopback"},
                               environment());
    const auto link = read_until(host, "pairing link: ", host_output);
    ASSERT_TRUE(link) << host_output;
    const auto paired = test::run_child(build_path("corvane-link-peer"),
                                        {"client", "--state", client_folder().string(), "--link", *link, "--name",
                                         "Window", "--loopback"},
                                        environment());
    ASSERT_EQ(paired.exit_code, 0) << paired.output() << host_output;
    const auto saved = read_file(client_folder() / "host");
    const auto space = saved.find(' ');
    ASSERT_NE(space, std::string::npos) << saved;
    HostEntry entry;
    entry.host_id = saved.substr(0, space);
    entry.name = "Corner host";
    entry.service_url = saved.substr(space + 1, saved.find_last_not_of("\n ") - space);
    write_file(client_folder() / "hosts.json", host_list_to_json(HostList{entry}));

    // The window is taken up again at 14 s and stays for 6 s more, time for a busy machine to
    // show the old placement before the window goes.
    std::optional<test::ChildResult> ran;
    std::thread window([&] {
        ran = test::run_child(test::corvane_program(),
                              {"--state", client_folder().string(), "--host", "Corner host", "--loopback", "--window",
                               "100,100,1024x600", "--close-after", "2", "--resume-after", "14", "--exit-after", "20"},
                              environment());
    });
    auto drawing = test::XDrawing::open(server_->display());
    XPointer pointer(server_->display());
    ASSERT_TRUE(drawing && pointer.ready());

    // The window's place before it goes, then the corner of LEFT, the monitor it was on:
    // 1280x720 at 0,0; 320x180 (scale 1, no picture: 16/9) 20 pixels in from the corner.
    // A place counts as the old one once two readings agree: the window's place and size are read
    // in two requests, and the window manager moves and sizes a window in more than one.
    std::optional<test::XDrawing::Place> before;
    std::optional<test::XDrawing::Place> last;
    const bool cornered = soon([&] {
        const auto place = drawing->find_window("Corvane");
        if (place && place->width != 320 && last && same_place(place, last->x, last->y, last->width, last->height)) {
            before = place;
        }
        last = place;
        return same_place(place, 940, 520, 320, 180);
    });
    EXPECT_TRUE(cornered) << "at " << (drawing->find_window("Corvane") ? drawing->find_window("Corvane")->x : -1);
    EXPECT_TRUE(pointer.above("Corvane"));
    ASSERT_TRUE(before);

    if (cornered) {
        // A slow drag onto MID (1280x720 at 1280,0), let go right of its middle near its top.
        pointer.move(1100, 610);
        pointer.button(true);
        for (int step = 1; step <= 20; ++step) {
            pointer.move(1100 + 45 * step, 610 - 25 * step);
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(200ms);
        pointer.button(false);
        EXPECT_TRUE(soon([&] { return same_place(drawing->find_window("Corvane"), 2220, 20, 320, 180); }));
        EXPECT_TRUE(soon([&] { return fs::exists(client_folder() / "put-away.json"); }));
        EXPECT_EQ(read_file(client_folder() / "put-away.json"), R"({"monitor":"MID","right":true,"bottom":false})");
    }

    std::optional<test::XDrawing::Place> back;
    EXPECT_TRUE(soon([&] {
        back = drawing->find_window("Corvane");
        return same_place(back, before->x, before->y, before->width, before->height);
    })) << "the old placement comes back: " << describe(before) << " before, " << describe(back) << " last seen";
    EXPECT_FALSE(pointer.above("Corvane"));
    window.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->output();
    EXPECT_NE(ran->err.find("put away in a corner"), std::string::npos) << ran->output();
    EXPECT_NE(ran->err.find("taken up again"), std::string::npos) << ran->output();
}

}  // namespace
}  // namespace corvane::client::testing

/*
 * Brings up openbox on the fixture's X server and opens test windows on it, each a child program
 * that is steered by lines of text. The manager counts as ready only after two checks in order:
 * its announcement on the root window, then a probe window that it really manages. SetUp does this
 * before a test can open a window. The helpers here open X connections of their own, and the waits
 * poll against deadlines.
 */
#include "support/window_desktop.hpp"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace corvane::test {
namespace {

// The words follow the program's command line: the defaults give "--at 100,100", "--size 320x200"
// and "--colour 3366cc". The colour is padded to six digits, so 0xFF becomes 0000ff.
std::vector<std::string> window_words(const TestWindow::Options& options) {
    std::vector<std::string> words{"--title", options.title,
                                   "--at", std::to_string(options.x) + "," + std::to_string(options.y),
                                   "--size", std::to_string(options.width) + "x" + std::to_string(options.height),
                                   "--colour", fmt::format("{:06x}", options.colour)};
    if (!options.class_name.empty()) {
        words.push_back("--class");
        words.push_back(options.class_name);
    }
    if (options.ask) words.push_back("--ask");
    if (options.hung) words.push_back("--hung");
    if (options.tool) words.push_back("--tool");
    if (options.noise) words.push_back("--noise");
    return words;
}

std::map<std::string, std::string> x_environment(const std::string& display) {
    std::map<std::string, std::string> environment{{"DISPLAY", display}};
    if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
    return environment;
}

}  // namespace

// Opens a connection for each call, so it can be polled while the manager is still starting. A
// missing property leaves count at 0, which is the answer no.
bool window_manager_announced(const std::string& display_name) {
    ::Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0,
                       1, False, XA_WINDOW, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    XCloseDisplay(display);
    return count > 0;
}

// Openbox announces itself before it has finished starting, and a window mapped in between may
// never be managed; so a probe window is mapped, and mapped again each second, until the manager
// gives it WM_STATE, and is then withdrawn. The probe's connection stays open while the test runs:
// the server would give the next client the same window number, and openbox, still tidying up
// after the probe, would take the new window for the old one.
class WindowManagerProbe {
public:
    explicit WindowManagerProbe(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {}
    ~WindowManagerProbe() {
        if (display_) XCloseDisplay(display_);
    }
    WindowManagerProbe(const WindowManagerProbe&) = delete;
    WindowManagerProbe& operator=(const WindowManagerProbe&) = delete;

    bool managed() {
        if (!display_) return false;
        const Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
        // Selected before the window is mapped, so that the manager's WM_STATE cannot arrive
        // unseen.
        XSelectInput(display_, probe, PropertyChangeMask);
        const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
        bool managed = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!managed && std::chrono::steady_clock::now() < give_up) {
            // Mapping a window that is already mapped does nothing, so it is unmapped first to
            // make the next map a new request to the manager. On the first pass the unmap has no
            // effect.
            XUnmapWindow(display_, probe);
            XMapWindow(display_, probe);
            XFlush(display_);
            const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!managed && std::chrono::steady_clock::now() < again) {
                XEvent event{};
                // Does not block. A change of some other property leaves `managed` false, and the
                // next event is looked at without a pause.
                if (XCheckWindowEvent(display_, probe, PropertyChangeMask, &event)) {
                    managed = event.xproperty.atom == wm_state;
                    continue;
                }
                // Sleeps until the server sends something, but at most 20 ms, so that both
                // deadlines are still checked.
                pollfd readable{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&readable, 1, 20);
            }
        }
        // Withdrawing also sends the root window the synthetic UnmapNotify that tells a manager to
        // let go of the window; XSync waits until the server has handled it.
        XWithdrawWindow(display_, probe, DefaultScreen(display_));
        XSync(display_, False);
        return managed;
    }

private:
    ::Display* display_;
};

std::unique_ptr<RunningWindowManager> RunningWindowManager::start(const std::string& display_name,
                                                                 const std::map<std::string, std::string>& environment,
                                                                 std::string& why) {
    std::unique_ptr<RunningWindowManager> manager(new RunningWindowManager());
    manager->process_ = std::make_unique<BackgroundChild>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, environment);
    // This limit covers the announcement; managed() counts 30 s of its own afterwards. On either
    // failure the returning `manager` ends the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!window_manager_announced(display_name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            why = "openbox did not start";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    manager->probe_ = std::make_unique<WindowManagerProbe>(display_name);
    if (!manager->probe_->managed()) {
        why = "openbox does not manage windows";
        return nullptr;
    }
    return manager;
}

// The process goes before the probe's connection, as the probe's comment asks.
RunningWindowManager::~RunningWindowManager() {
    // Members are destroyed in reverse order of declaration, which would close probe_ first, so
    // the order is set by hand.
    process_.reset();
    probe_.reset();
}

HeldKey::HeldKey(const std::string& display, std::uint32_t keysym) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    keycode_ = XKeysymToKeycode(display_, keysym);
    // No key on this keyboard layout gives the keysym. keycode_ stays 0, and the destructor then
    // sends no release either.
    if (keycode_ == 0) return;
    XTestFakeKeyEvent(display_, keycode_, True, CurrentTime);
    // The server has handled the press before the constructor returns, so a test can rely on the
    // key being down.
    XSync(display_, False);
}

HeldKey::~HeldKey() {
    if (!display_) return;
    if (keycode_ != 0) XTestFakeKeyEvent(display_, keycode_, False, CurrentTime);
    XSync(display_, False);
    XCloseDisplay(display_);
}

TestWindow::TestWindow(const std::string& display, const Options& options)
    : child_(program(), window_words(options), x_environment(display)) {
    // Blocks until the program reports its window. The number is read after the seven characters
    // of "window ", in base 16 with or without 0x: "window 0x1a00003" gives 0x1a00003. Another
    // line, or none in time, leaves the handle 0.
    const auto line = child_.read_line(std::chrono::seconds(30));
    if (line.rfind("window ", 0) == 0) handle_ = std::strtoull(line.c_str() + 7, nullptr, 16);
}

bool TestWindow::paint(std::uint32_t colour) {
    if (!child_.write_line(fmt::format("paint {:06x}", colour))) return false;
    // Takes the very next line as the answer, so a "dialog" or "closing" line that is still unread
    // would make this false; read those first.
    return child_.read_line(std::chrono::seconds(30)) == "painted";
}

std::filesystem::path TestWindow::program() {
    return std::filesystem::path(CORVANE_BINARY_DIR) / "tests" / "x_test_window" / "x_test_window";
}

WindowDesktopFixture::WindowDesktopFixture() = default;
WindowDesktopFixture::~WindowDesktopFixture() = default;

void WindowDesktopFixture::SetUp() {
    DisplayFixture::SetUp();
    // A skip inside the base SetUp returns from that function alone, so it has to be checked
    // before going on to the server.
    if (IsSkipped()) return;
    child_environment_ = x_environment(server_->display());
    // Programs that look for a user's files under HOME find the test's folder and not the settings
    // of the person running the tests.
    child_environment_["HOME"] = root_.path().string();
    std::string why;
    window_manager_ = RunningWindowManager::start(server_->display(), child_environment_, why);
    ASSERT_TRUE(window_manager_) << why;
}

// Does nothing when the manager is null, as after a skip or a failed start.
void WindowDesktopFixture::TearDown() { window_manager_.reset(); }

std::unique_ptr<TestWindow> WindowDesktopFixture::open_window(const TestWindow::Options& options) {
    auto window = std::make_unique<TestWindow>(server_->display(), options);
    // An expectation and not an assertion, because the function returns a value: the test is
    // marked failed but goes on with a window whose handle is 0.
    EXPECT_NE(window->handle(), 0u) << options.title << " did not show";
    return window;
}

bool WindowDesktopFixture::eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tried before the clock, so one that already holds costs no sleep. The
    // deadline is checked between tries and cannot cut short a `done` that blocks.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace corvane::test

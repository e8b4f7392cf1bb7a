#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/display_fixture.hpp"

struct _XDisplay;

// A desktop with windows on it: the display fixture's own Xvfb with openbox managing it, and
// programs of ours (x_test_window) that open titled windows, close, ask before closing, or hang.
namespace corvane::test {

// One x_test_window program with its window; the program is ended with the object.
class TestWindow {
public:
    struct Options {
        std::string title;
        int x = 100;
        int y = 100;
        unsigned width = 320;
        unsigned height = 200;
        std::uint32_t colour = 0x3366CC;  // RRGGBB
        std::string class_name{};  // WM_CLASS; "XTestWindow" when empty
        bool ask = false;  // a close request shows the modal dialog "Save changes?"
        bool hung = false;  // answers neither pings nor close requests
        bool tool = false;  // a utility window
        bool noise = false;  // random pixels instead of one colour
    };

    TestWindow(const std::string& display, const Options& options);

    // The window, once it shows (0 when the program did not start).
    std::uint64_t handle() const { return handle_; }
    int pid() const { return child_.pid(); }
    // The program's next line ("dialog 0x...", "closing"); empty when none came in time.
    std::string read_line() { return child_.read_line(std::chrono::seconds(30)); }
    // Fills the window with another colour and waits until it is drawn.
    bool paint(std::uint32_t colour);

    static std::filesystem::path program();

private:
    BackgroundChild child_;
    std::uint64_t handle_ = 0;
};

// A key held down on the X server (through XTest) while the object lives, as a person holds it.
class HeldKey {
public:
    HeldKey(const std::string& display, std::uint32_t keysym);
    ~HeldKey();
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

private:
    ::_XDisplay* display_;
    unsigned keycode_ = 0;
};

// Whether a window manager has announced itself on the server's root window (":N").
bool window_manager_announced(const std::string& display_name);

class WindowManagerProbe;

// openbox on a server, ready to manage windows: started, announced on the root window and seen
// managing a window of its own probe's; it ends with the object.
class RunningWindowManager {
public:
    // Null with `why` set when it does not manage windows within 30 s.
    static std::unique_ptr<RunningWindowManager> start(const std::string& display_name,
                                                       const std::map<std::string, std::string>& environment, std::string& why);
    ~RunningWindowManager();
    RunningWindowManager(const RunningWindowManager&) = delete;
    RunningWindowManager& operator=(const RunningWindowManager&) = delete;

private:
    RunningWindowManager() = default;

    std::unique_ptr<BackgroundChild> process_;
    std::unique_ptr<WindowManagerProbe> probe_;
};

// The display fixture with openbox running on its server, ready to manage windows.
class WindowDesktopFixture : public DisplayFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TestWindow> open_window(const TestWindow::Options& options);

    // Waits (at most 30 s) until `done` holds, looking every few milliseconds.
    static bool eventually(const std::function<bool()>& done);

    WindowDesktopFixture();
    ~WindowDesktopFixture() override;

    std::unique_ptr<RunningWindowManager> window_manager_;
    std::map<std::string, std::string> child_environment_;
};

}  // namespace corvane::test

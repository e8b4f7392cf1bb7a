// Keeping the screen on during a session: the X server's screen saver held off through the
// power layer, seen by another client of the server as a saver that does not come on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "corvane/platform/power.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

int saver_state(Display* display) {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info);
    return info.state;
}

TEST(KeepAwakeX11, TheScreenSaverStaysOffOnlyWhileTheDisplayIsKeptOn) {
    std::string why;
    const auto x = test::Xvfb::start(why);
    if (!x) GTEST_SKIP() << why;
    ::setenv("DISPLAY", x->display().c_str(), 1);
    Display* watcher = XOpenDisplay(x->display().c_str());
    ASSERT_NE(watcher, nullptr);
    // A saver that comes on after one idle second.
    XSetScreenSaver(watcher, 1, 0, DontPreferBlanking, AllowExposures);
    XSync(watcher, False);

    ASSERT_TRUE(set_thread_execution_state(kEsContinuous | kEsSystemRequired | kEsDisplayRequired));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(saver_state(watcher), ScreenSaverOff);

    ASSERT_TRUE(set_thread_execution_state(kEsContinuous | kEsSystemRequired));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (saver_state(watcher) != ScreenSaverOn && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(saver_state(watcher), ScreenSaverOn);
    XCloseDisplay(watcher);
}

}  // namespace
}  // namespace corvane::platform

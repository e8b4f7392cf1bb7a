// The host's other connections to the desktop's X server across a restart of the server: each
// notices the server went away, whichever thread calls next, and reaches the new one on its next
// use (Xlib waits for ever on a thread other than the one that saw the old server go).
#include <gtest/gtest.h>

#include <thread>

#include "corvane/platform/cursor.hpp"
#include "corvane/platform/top_level_windows.hpp"
#include "linux/power_holds.hpp"
#include "support/scoped_environment.hpp"
#include "support/xvfb.hpp"

namespace corvane::platform {
namespace {

TEST(X11Restart, TheCursorTheScreenPicturesAndTheScreenSaverHoldReachTheNewServer) {
    std::string why;
    auto server = test::Xvfb::start({.width = 640, .height = 480}, why);
    if (!server) GTEST_SKIP() << why;
    test::ScopedEnvironment environment;
    environment.set("DISPLAY", server->display());
    const auto cursor = system_cursor_source();
    const auto windows = system_top_level_windows();
    const ScreenRect corner{0, 0, 64, 64};
    ASSERT_TRUE(cursor->cursor_info());
    ASSERT_TRUE(windows->copy_screen(corner, 16, 16));
    ASSERT_TRUE(hold_screen_saver(true));

    server->kill_server();
    std::thread([&] {
        EXPECT_FALSE(cursor->cursor_info());
        EXPECT_FALSE(windows->copy_screen(corner, 16, 16));
        EXPECT_FALSE(hold_screen_saver(true));
    }).join();

    ASSERT_TRUE(server->restart_server(why)) << why;
    std::thread([&] {
        const auto info = cursor->cursor_info();
        EXPECT_TRUE(info) << info.error().chain_text();
        const auto picture = windows->copy_screen(corner, 16, 16);
        EXPECT_TRUE(picture) << picture.error().chain_text();
        const auto held = hold_screen_saver(true);
        EXPECT_TRUE(held) << held.error().chain_text();
    }).join();
    EXPECT_TRUE(hold_screen_saver(false));
}

// A screen saver held off when the server restarts, and asked again only once it is back (a
// session that begins after the restart): the first ask is the one that holds the new server's
// saver off, and letting it go afterwards holds nothing more.
TEST(X11Restart, TheFirstScreenSaverHoldAfterARestartReachesTheNewServer) {
    std::string why;
    auto server = test::Xvfb::start({.width = 640, .height = 480}, why);
    if (!server) GTEST_SKIP() << why;
    test::ScopedEnvironment environment;
    environment.set("DISPLAY", server->display());
    ASSERT_TRUE(hold_screen_saver(true));

    server->kill_server();
    ASSERT_TRUE(server->restart_server(why)) << why;
    const auto held = hold_screen_saver(true);
    EXPECT_TRUE(held) << held.error().chain_text();
    EXPECT_TRUE(hold_screen_saver(false));
}

}  // namespace
}  // namespace corvane::platform

// A server without a tablet, as Xvfb is, has no pen to read, and says so rather than reading
// the mouse as one.
#include <gtest/gtest.h>

#include "linux/x11_pen.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>

namespace corvane::platform::x11 {
namespace {

TEST(X11Pen, AServerWithoutATabletHasNoPen) {
    std::string why;
    auto server = test::Xvfb::start(why);
    if (!server) GTEST_SKIP() << why;
    auto connection = Connection::open(server->display());
    ASSERT_TRUE(connection);
    const Window window = XCreateSimpleWindow((*connection)->get(), (*connection)->root(), 0, 0, 64, 64, 0, 0, 0);
    XSync((*connection)->get(), False);
    const auto reader = PenReader::open(server->display(), window);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().chain_text(),
              "the X server " + server->display() + " knows no pen (no pointer device with pressure)");
}

}  // namespace
}  // namespace corvane::platform::x11

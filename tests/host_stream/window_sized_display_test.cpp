#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "session/display_switch.hpp"
#include "session/virtual_display_use.hpp"
#include "stream_fixture.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/virtual_display_machine.hpp"
#include "support/xvfb.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using testing::lines_containing;
using testing::messages_of;
using testing::SessionWorld;
using testing::StreamSession;

// Lists a single mode, 1920 x 1080; the sizes that the tests ask for, 1280 x 800 and 1024 x 768,
// are not in it.
constexpr std::string_view kSettings =
    "<?xml version='1.0' encoding='utf-8'?>\n<vdd_settings>\n    <monitors>\n        <count>1</count>\n"
    "    </monitors>\n    <resolutions>\n        <resolution><width>1920</width><height>1080</height>"
    "<refresh_rate>60</refresh_rate></resolution>\n    </resolutions>\n</vdd_settings>\n";

// The values are positional, so they must stay in the order of the fields of VirtualDisplayTimes.
constexpr VirtualDisplayTimes kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(20),
                                     std::chrono::milliseconds(5000), std::chrono::milliseconds(1)};

// A machine with the Virtual Display Driver: pnputil and reg stand in under the test's system
// root and show the driver's monitor on the test's X server, right of its one display.
class VirtualDisplaySession : public ::testing::Test {
protected:
    // A skip or a failed assertion here returns early, and the test body then does not run.
    void SetUp() override {
        std::string why;
        // Wide enough for both displays side by side: 1920 + 1280 = 3200 of 4096 pixels.
        xvfb_ = test::Xvfb::start({.width = 4096, .height = 2160, .depth = 24}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        // Width and height are given as pixels/millimetres, followed by the position, here the
        // upper left corner.
        ASSERT_TRUE(xvfb_->set_monitor("MAIN", "1920/508x1080/286+0+0", why)) << why;
        // Must be set before the first platform::list_monitors(), which would otherwise look at
        // another server or at none.
        environment_.set("DISPLAY", xvfb_->display());
        environment_.set("CORVANE_SYSTEM_ROOT", root_.path().string());
        test::install_virtual_display_driver(root_.path(), kSettings);

        // These have to be in place before a StreamSession is made, as the tests expect its driver
        // to be found straight away.
        world_.services.list_monitors = [] { return platform::list_monitors(); };
        world_.services.find_virtual_display_driver = [] { return find_virtual_display_driver(); };
        world_.services.virtual_display_off = [](const VirtualDisplayDriver& driver) { return virtual_display_off(driver); };
        world_.services.set_virtual_display_size = [](const VirtualDisplayDriver& driver, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t refresh_hz) {
            return set_virtual_display_size(driver, width, height, refresh_hz, kQuick);
        };
    }

    // Looks at the monitor's name and its width in pixels; a listing that fails counts as not
    // there.
    static bool on_the_server(std::int32_t width) {
        const auto monitors = platform::list_monitors();
        if (!monitors) return false;
        return std::ranges::any_of(*monitors, [&](const platform::Monitor& monitor) {
            return monitor.name == kVirtualMonitorName && monitor.right - monitor.left == width;
        });
    }
    static bool any_virtual_display() {
        const auto monitors = platform::list_monitors();
        return monitors && std::ranges::any_of(*monitors, [](const platform::Monitor& monitor) {
                   return monitor.name == kVirtualMonitorName;
               });
    }

    test::TempFolder root_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<test::Xvfb> xvfb_;
    test::LogCapture log_;
    SessionWorld world_;
};

TEST_F(VirtualDisplaySession, AppearsOnTheServerIsStreamedAndIsRemoved) {
    StreamSession stream(world_);
    HostSession& session = *stream.session;
    ASSERT_TRUE(session.virtual_display_driver);
    stream.want_video(320, 200);
    // Notes the main display's id before anything is switched; the lambda gives the lock back as
    // soon as it has the value.
    const std::uint32_t main = [&] {
        const std::lock_guard lock(session.mutex);
        session.state.displays_offered = true;
        return session.state.current_display.id;
    }();
    stream.start_pipeline();
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));

    const auto made = size_virtual_display(session, 1280, 800, 60);
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_TRUE(on_the_server(1280));
    {
        const std::lock_guard lock(session.mutex);
        // size_virtual_display() is called directly here, so the test records the display itself,
        // with the one to return to. drop_window_sized_display() below relies on this record.
        session.state.window_sized_display = WindowSizedDisplay{
            .width = 1280, .height = 800, .display_id = made->id, .return_display_id = main, .refresh_hz = 60};
    }
    ASSERT_TRUE(session.stream_switch.wait_switch_done(switch_display(session, made->id, true, "")));
    auto description = stream.description();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->source, "display");
    EXPECT_EQ(description->desktop_width, 1280.0);
    EXPECT_EQ(description->desktop_height, 800.0);
    // Generation 1 was the main display, so 2 is the first stream of the virtual one.
    ASSERT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 2 && frame.second.keyframe; }));
    // More than one list may be queued by now; the last is the current one.
    const auto lists = messages_of<protocol::DisplayList>(stream.messages());
    ASSERT_FALSE(lists.empty());
    EXPECT_TRUE(std::ranges::any_of(lists.back().displays, [&](const protocol::DisplayInfo& info) {
        return info.id == made->id && info.is_virtual;
    }));

    // The client turns it off: the stream goes back first, then the display goes.
    drop_window_sized_display(session, true);
    // The drop has finished its work when it returns: the monitor is gone and the stream is
    // already back on the main display as generation 3.
    EXPECT_FALSE(any_virtual_display());
    description = stream.description();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->generation, 3);
    EXPECT_EQ(description->desktop_width, 1920.0);
    EXPECT_EQ(lines_containing(log_, "INFO virtual display: gone"), 1u);
    // The queue was emptied above, so this one answer belongs to the drop.
    const auto answers = messages_of<protocol::VirtualDisplayState>(stream.messages());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].enabled);
    const std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.state.current_display.id, main);
    EXPECT_FALSE(session.state.window_sized_display);
}

TEST_F(VirtualDisplaySession, OneSessionsEndNeverRemovesTheDisplayAnotherSessionUses) {
    // Both sessions come from the same world and so meet the same driver and server. No pipeline
    // is started, as only the ownership of the display matters.
    StreamSession first(world_);
    StreamSession second(world_);
    ASSERT_TRUE(first.session->virtual_display_driver && second.session->virtual_display_driver);

    ASSERT_TRUE(size_virtual_display(*first.session, 1280, 800, 60));
    EXPECT_TRUE(on_the_server(1280));
    // The new client's session takes the display over while the first one ends.
    ASSERT_TRUE(size_virtual_display(*second.session, 1024, 768, 60));
    EXPECT_TRUE(on_the_server(1024));

    ASSERT_TRUE(release_virtual_display(*first.session));
    // The first session's release reports success but leaves the display at the second one's 1024
    // pixels, because the later size_virtual_display() made that session its user.
    EXPECT_TRUE(on_the_server(1024));
    EXPECT_EQ(lines_containing(log_, "INFO virtual display: left on for the session that uses it now"), 1u);

    ASSERT_TRUE(release_virtual_display(*second.session));
    EXPECT_FALSE(any_virtual_display());

    // A display whose session is gone is anyone's to turn off.
    {
        StreamSession gone(world_);
        ASSERT_TRUE(size_virtual_display(*gone.session, 1280, 800, 60));
    }
    // The session ended without a release, and its end alone does not remove the display.
    EXPECT_TRUE(on_the_server(1280));
    // The first session did not make this display, yet its release removes it, as the one that did
    // no longer exists.
    ASSERT_TRUE(release_virtual_display(*first.session));
    EXPECT_FALSE(any_virtual_display());
}

}  // namespace
}  // namespace corvane::host

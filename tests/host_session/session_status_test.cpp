// A session seen from outside: its record for the control pipe and its status line.

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "session/session_status.hpp"
#include "session_fakes.hpp"
#include "stream_fakes.hpp"

namespace corvane::host {
namespace {

using testing::SessionWorld;

class SessionStatus : public ::testing::Test {
protected:
    // Makes the session in the initialiser list and then names the client under the session's
    // mutex, which guards state. Every status line below starts with that name.
    SessionStatus() : made(world.record(runtime)) {
        const std::lock_guard lock(session().mutex);
        session().state.client_name = "Laptop";
    }
    HostSession& session() { return *made.session; }

    // The order of these three members matters: they are constructed from top to bottom, and made
    // is built from the other two. They go in reverse, so the session ends before its world and
    // runtime.
    Runtime runtime{{.name = "test-status", .workers = 1}};
    SessionWorld world;
    NewHostSession made;
};

// Only the client name has been set. The path is known from the start, while the stream and the
// client's rates stay empty until there is something to report.
TEST_F(SessionStatus, BeforeTheFirstStreamThereIsNoStream) {
    const SessionInfo info = session_info(session());
    EXPECT_EQ(info.client_name, "Laptop");
    EXPECT_EQ(info.path, "relay");  // every session starts on the relay
    EXPECT_FALSE(info.stream);
    EXPECT_FALSE(info.client_fps);
    EXPECT_EQ(session_status_line(session()), "Laptop: no stream");
}

TEST_F(SessionStatus, AStreamIsDescribedWithItsDisplayAndTheMeasuredRates) {
    {
        // The lock covers only the writes and is given back at the end of this block, before the
        // session is read from outside.
        const std::lock_guard lock(session().mutex);
        SessionState& state = session().state;
        state.stream_description = protocol::StreamDescription{
            .codec = "hevc", .width = 1920, .height = 1080, .fps = 60, .bitrate = 8'000'000, .source = "display",
        };
        state.current_display = testing::test_monitor(2, 1920);
        state.stream = testing::idle_stream(nullptr);
        state.frames.last_fps = 59.5;
        state.frames.last_kbps = 7'800.25;
        state.client_stats = protocol::StatsReport{.fps = 58.0, .codec_ms = std::nullopt, .frame_age_ms = 21.5};
    }
    const SessionInfo info = session_info(session());
    EXPECT_FALSE(info.paused);
    ASSERT_TRUE(info.stream);
    // The answer is put together from three places: size, source and bit rate from the
    // description, the display number from current_display, and the rates from the frame
    // statistics. The fps is the measured 59.5, not the 60 in the description.
    EXPECT_EQ(*info.stream, (StreamInfo{.width = 1920,
                                        .height = 1080,
                                        .source = "display",
                                        .display = 2,
                                        .bitrate = 8'000'000,
                                        .fps = 59.5,
                                        .kbps = 7'800.25}));
    // A report without `codecMs` leaves only that value out.
    EXPECT_EQ(info.client_fps, 58.0);
    EXPECT_FALSE(info.client_decode_ms);
    EXPECT_EQ(info.client_frame_age_ms, 21.5);
    EXPECT_EQ(session_status_line(session()), "Laptop: 1920x1080 display on display 2");
}

TEST_F(SessionStatus, APausedSessionRunsNoStreamThoughItKeepsTheLastDescription) {
    {
        const std::lock_guard lock(session().mutex);
        SessionState& state = session().state;
        state.stream_description = protocol::StreamDescription{
            .codec = "hevc", .width = 1920, .height = 1080, .fps = 60, .bitrate = 8'000'000, .source = "display",
        };
        state.current_display = testing::test_monitor(2, 1920);
        // state.stream is left empty here, as opposed to the test above. The description, display
        // and rate that remain must not be enough to report a stream.
        state.video_paused = true;
        state.frames.last_fps = 59.5;
    }
    const SessionInfo info = session_info(session());
    EXPECT_TRUE(info.paused);
    EXPECT_FALSE(info.stream);
    EXPECT_EQ(session_status_line(session()), "Laptop: no stream");
}

}  // namespace
}  // namespace corvane::host

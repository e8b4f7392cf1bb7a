/*
 * Checks the tracker that reports where the pointer is and what it looks like. On a tick it takes
 * the session's stream view, reads the pointer through the desktop's ports, and hands position
 * datagrams and shape messages to the session's ports, which the fixture implements to record
 * them. The tests before the last one tick by hand, 16 ms apart on a made-up clock, so their tick
 * numbers are exact: the shape is looked at on each sixth tick, and a resting position is repeated
 * on each sixtieth. The last test runs the thread itself, so the recording ports take a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "corvane/base/thread_name.hpp"
#include "corvane/protocol/datagram.hpp"
#include "support/log_capture.hpp"
#include "session/cursor_thread.hpp"
#include "support/fake_cursor_source.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Cursor = protocol::InputDatagram::Cursor;

// A 1920x1080 display right of a 1000-pixel one.
constexpr platform::ScreenRect kDisplay{1000, 0, 2920, 1080};

// Colour only, 8x8 with the hot spot at 2,4; the sizes expected in the shape tests follow from
// these numbers.
platform::CursorIcon square_icon(std::uint32_t argb) {
    return platform::CursorIcon{2, 4, std::nullopt, platform::CursorBitmap{8, 8, std::vector<std::uint32_t>(64, argb)}};
}

// The session as the tracker sees it: a view the test sets, and what the tracker sent.
class CursorThreadTest : public ::testing::Test {
protected:
    CursorThreadTest() {
        view_.hello_seen = true;
        view_.display = kDisplay;
        // A stream whose duplication reports the pointer as it moves.
        view_.stream_running = true;
        // This report time lies 24 hours ahead of where the test's clock starts, so moves made by
        // hand-driven ticks never look newer than the report, and the pointer is not taken to be
        // in the picture.
        view_.pointer = PointerReport{Clock::time_point{} + 24h, true};
        pointer_.set({true, {1}, 1960, 540});
        pointer_.set_icon(1, square_icon(0xFFFF0000));
        pointer_.set_icon(2, square_icon(0xFF00FF00));
    }

    // The lambdas read the fixture when they are called, but dry_run is copied here, so a test
    // must set dry_run_ before its first tick.
    CursorSession session() {
        CursorSession ports;
        ports.ending = [this] { return ending_.load(); };
        ports.take_stream_view = [this] {
            const std::lock_guard lock(mutex_);
            auto view = view_;
            // The mark is handed over once: the copy keeps it and the next call finds it cleared.
            // Otherwise each later tick would look like the start of another stream.
            view_.new_stream = false;
            thread_names_.push_back(current_thread_name());
            return view;
        };
        ports.next_sequence = [this] {
            const std::lock_guard lock(mutex_);
            return sequence_++;
        };
        ports.queue_cursor = [this](protocol::CursorShape shape) {
            const std::lock_guard lock(mutex_);
            shapes_.push_back(std::move(shape));
        };
        ports.send_datagram = [this](std::vector<std::uint8_t> bytes) {
            // The bytes are decoded again, so the tests compare what was put into the datagram and
            // not the tracker's inner values.
            const auto datagram = protocol::decode_datagram(bytes);
            ASSERT_TRUE(datagram);
            const std::lock_guard lock(mutex_);
            sequences_.push_back(datagram->sequence);
            datagrams_.push_back(std::get<Cursor>(datagram->body));
            sent_.notify_all();
        };
        ports.dry_run = dry_run_;
        ports.pointer_position = [this] { return dry_run_position_; };
        return ports;
    }

    CursorDesktop desktop() {
        return CursorDesktop{pointer_.source(), [this] { follows_ += 1; }, [this] { return secure_desktop_; }};
    }

    // Built on first use, so a test can arrange the fixture first. After tracker_ is reset, the
    // next tick gets a tracker that remembers nothing it sent.
    CursorTracker& tracker() {
        if (!tracker_) tracker_ = std::make_unique<CursorTracker>(session(), desktop());
        return *tracker_;
    }

    // `count` ticks, 16 ms apart on the test's clock.
    void ticks(int count) {
        for (int i = 0; i < count; ++i) {
            now_ += 16ms;
            tracker().tick(now_);
        }
    }

    // The change runs under the lock, so it must not call datagrams(), which would lock the same
    // mutex again.
    void set_view(const std::function<void(CursorStreamView&)>& change) {
        const std::lock_guard lock(mutex_);
        change(view_);
    }

    std::vector<Cursor> datagrams() {
        const std::lock_guard lock(mutex_);
        return datagrams_;
    }

    // Guards the view, the sequence number and the recorded lists against the spawned thread.
    // Tests that tick by hand may read the lists directly, as the ports then run on the test's own
    // thread.
    std::mutex mutex_;
    std::condition_variable sent_;
    CursorStreamView view_;
    test::FakeCursorSource pointer_;
    std::atomic<bool> ending_{false};
    bool dry_run_ = false;
    platform::ScreenPoint dry_run_position_{};
    bool secure_desktop_ = false;
    int follows_ = 0;
    std::uint16_t sequence_ = 65534;
    std::vector<protocol::CursorShape> shapes_;
    std::vector<std::uint16_t> sequences_;
    std::vector<Cursor> datagrams_;
    std::vector<std::string> thread_names_;
    Clock::time_point now_{};
    // Declared after the members its ports reach into, so it is destroyed before them.
    std::unique_ptr<CursorTracker> tracker_;
    test::LogCapture log_;
};

// One pixel in gives 65535 / 1920 = 34.1, so 34, and one pixel down gives 65535 / 1080 = 60.7, so
// 61. A pointer off the display is clamped to the nearest edge and marked as not on it; the far
// edge itself, x = 2920, still counts as on the display.
TEST_F(CursorThreadTest, PositionsMapToTheStreamedDisplayInUnitsOf65535) {
    struct Case {
        const char* what;
        std::int32_t x, y;
        bool visible;
        std::uint16_t ux, uy;
    };
    // 65535 × (x − 1000) / 1920 and 65535 × y / 1080, rounded.
    const Case cases[] = {
        {"top-left corner", 1000, 0, true, 0, 0},
        {"one pixel in", 1001, 1, true, 34, 61},
        {"the middle", 1960, 540, true, 32768, 32768},
        {"exactly on the right and bottom edges", 2920, 1080, true, 65535, 65535},
        {"on the display to the left", 500, 540, false, 0, 32768},
        {"beyond the right edge", 2921, 540, false, 65535, 32768},
        {"below the display", 1960, 2000, false, 32768, 65535},
        {"above and left", -50, -1, false, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh tracker sends a position on its first tick, whatever the case before it sent.
        tracker_.reset();
        datagrams_.clear();
        pointer_.move(c.x, c.y);
        ticks(1);
        const auto sent = datagrams();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].x, c.ux) << c.what;
        EXPECT_EQ(sent[0].y, c.uy) << c.what;
        EXPECT_EQ(sent[0].on_display, c.visible) << c.what;
        EXPECT_FALSE(sent[0].in_picture) << c.what;
    }
}

TEST_F(CursorThreadTest, ARestingPointerIsSentOnceAndThenEverySixtiethTick) {
    // The shape goes out at tick 6, yet no datagram follows it: a new shape id alone is not a
    // change, and it is first named at tick 60.
    ticks(59);
    EXPECT_EQ(datagrams().size(), 1u);
    ticks(1);
    EXPECT_EQ(datagrams().size(), 2u);
    ticks(60);
    const auto sent = datagrams();
    ASSERT_EQ(sent.size(), 3u);
    // The first went before the shape's first message (tick 6), so it named no shape.
    EXPECT_EQ(sent[0], (Cursor{32768, 32768, true, false, 0}));
    EXPECT_EQ(sent[1], (Cursor{32768, 32768, true, false, 1}));
    EXPECT_EQ(sent[2], sent[1]);
    // The sequence numbers count up and wrap at 16 bits.
    EXPECT_EQ(sequences_, (std::vector<std::uint16_t>{65534, 65535, 0}));
}

TEST_F(CursorThreadTest, EveryChangeIsSentAtOnce) {
    ticks(1);
    pointer_.move(1961, 540);
    ticks(1);
    ticks(1);
    pointer_.move(500, 540);
    ticks(1);
    const auto sent = datagrams();
    ASSERT_EQ(sent.size(), 3u);
    // 65535 * 961 / 1920 = 32801.6, rounded up.
    EXPECT_EQ(sent[1].x, 32802);
    EXPECT_FALSE(sent[2].on_display);
}

TEST_F(CursorThreadTest, AHiddenPointerIsNotVisibleExceptOnTheSecureDesktop) {
    pointer_.set_showing(false);
    ticks(1);
    // The secure desktop counts as showing the pointer even while the source says it is hidden.
    // The position is the same, so the changed flag alone brings the second datagram.
    secure_desktop_ = true;
    ticks(1);
    const auto sent = datagrams();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].on_display);
    EXPECT_TRUE(sent[1].on_display);
    EXPECT_EQ(follows_, 2);
}

TEST_F(CursorThreadTest, AnUnreadablePointerSendsNothing) {
    pointer_.set_failing(true);
    ticks(12);
    EXPECT_TRUE(datagrams().empty());
    EXPECT_TRUE(shapes_.empty());
}

TEST_F(CursorThreadTest, DryRunSendsThePointerTheClientMovesNeverInThePicture) {
    dry_run_ = true;
    dry_run_position_ = {2920, 0};
    pointer_.set_failing(true);
    // Outside a dry run the failing source would send nothing, and a report of a hidden pointer
    // would put it in the picture. A dry run takes its position from pointer_position and ignores
    // both.
    set_view([](CursorStreamView& view) { view.pointer->visible = false; });
    ticks(1);
    const auto sent = datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].x, 65535);
    EXPECT_TRUE(sent[0].on_display);
    EXPECT_FALSE(sent[0].in_picture);
}

TEST_F(CursorThreadTest, NothingHappensBeforeHelloOrWhileVideoIsPausedButTicksCount) {
    set_view([](CursorStreamView& view) { view.hello_seen = false; });
    ticks(5);
    set_view([](CursorStreamView& view) {
        view.hello_seen = true;
        view.video_paused = true;
    });
    // Ten ticks have now passed without work. If they did not count, the shape would come six
    // ticks after the pause instead of two.
    ticks(5);
    EXPECT_TRUE(datagrams().empty());
    EXPECT_EQ(follows_, 0);
    set_view([](CursorStreamView& view) { view.video_paused = false; });
    // The 12th tick looks at the shape.
    ticks(1);
    EXPECT_TRUE(shapes_.empty());
    ticks(1);
    ASSERT_EQ(shapes_.size(), 1u);
}

TEST_F(CursorThreadTest, ShapesKeepTheirIdsAndPicturesGoOncePerStream) {
    // Sizes are divided by the scale: 8 pixels become 4, and the hot spot 2,4 becomes 1,2.
    set_view([](CursorStreamView& view) { view.scale = 2.0; });
    ticks(5);
    EXPECT_TRUE(shapes_.empty());
    ticks(1);  // tick 6
    ASSERT_EQ(shapes_.size(), 1u);
    EXPECT_EQ(shapes_[0].id, 1u);
    EXPECT_EQ(shapes_[0].width, 4.0);
    EXPECT_EQ(shapes_[0].height, 4.0);
    EXPECT_EQ(shapes_[0].hot_x, 1.0);
    EXPECT_EQ(shapes_[0].hot_y, 2.0);
    EXPECT_TRUE(shapes_[0].png);
    // The move makes the tracker send a datagram, which is where the shape's id can be read.
    pointer_.move(1000, 0);
    ticks(1);
    EXPECT_EQ(datagrams().back().shape_id, 1u);

    pointer_.set_handle(2);
    ticks(5);  // tick 12
    ASSERT_EQ(shapes_.size(), 2u);
    EXPECT_EQ(shapes_[1].id, 2u);
    EXPECT_TRUE(shapes_[1].png);

    pointer_.set_handle(1);
    ticks(6);  // tick 18: the first shape again, known to the client
    ASSERT_EQ(shapes_.size(), 3u);
    EXPECT_EQ(shapes_[2].id, 1u);
    EXPECT_FALSE(shapes_[2].png);
    ticks(6);  // unchanged: nothing
    EXPECT_EQ(shapes_.size(), 3u);
    pointer_.move(1001, 0);
    ticks(1);
    EXPECT_EQ(datagrams().back().shape_id, 1u);
}

TEST_F(CursorThreadTest, ANewStreamSendsTheShapeAgainAndPositionsOnlyAfterItsFirstKeyframe) {
    ticks(6);
    ASSERT_EQ(shapes_.size(), 1u);
    const auto before = datagrams().size();

    set_view([](CursorStreamView& view) {
        view.new_stream = true;
        view.first_keyframe_awaited = true;
    });
    // A new stream makes the tracker send the picture again at once, under the id it already had.
    // Positions wait until the first keyframe is no longer awaited.
    ticks(1);  // tick 7: not a 6th, but a new stream
    ASSERT_EQ(shapes_.size(), 2u);
    EXPECT_EQ(shapes_[1].id, 1u);
    EXPECT_TRUE(shapes_[1].png);
    ticks(3);
    EXPECT_EQ(datagrams().size(), before);

    set_view([](CursorStreamView& view) { view.first_keyframe_awaited = false; });
    ticks(1);
    const auto sent = datagrams();
    ASSERT_EQ(sent.size(), before + 1);  // nothing sent since the new stream: sent, though unchanged
    EXPECT_EQ(sent.back().shape_id, 1u);
}

TEST_F(CursorThreadTest, AShapeWithoutAPictureIsTriedAgainOnTheNextSixthTick) {
    pointer_.forget_icon(1);
    ticks(6);
    EXPECT_TRUE(shapes_.empty());
    EXPECT_EQ(datagrams().back().shape_id, 0u);
    ticks(5);
    // The one read was at tick 6, with none on ticks 7 to 11. Tick 12 tries again, and the shape
    // still gets id 1.
    EXPECT_EQ(pointer_.icon_reads(), 1);
    pointer_.set_icon(1, square_icon(0xFF0000FF));
    ticks(1);
    ASSERT_EQ(shapes_.size(), 1u);
    EXPECT_EQ(shapes_[0].id, 1u);
}

TEST_F(CursorThreadTest, APointerTheDuplicationStopsReportingIsInThePicture) {
    const std::string drawn_by_the_server =
        "INFO corvane::session: cursor: the pointer is in the picture on this display (drawn by the X server): the client "
        "draws none";
    const std::string client_draws = "INFO corvane::session: cursor: the client draws the pointer";
    // Without a report, the time since the pointer moved decides. It moves at tick 2; 224 ms later
    // the client still draws it, and by 256 ms it counts as drawn into the picture and stays so
    // while it rests.
    set_view([](CursorStreamView& view) { view.pointer->updated_at.reset(); });
    ticks(1);
    pointer_.move(1970, 540);
    ticks(1);  // moved now; the duplication never reported the pointer
    ticks(14);  // 224 ms later
    EXPECT_FALSE(datagrams().back().in_picture);
    ticks(2);  // 256 ms
    EXPECT_TRUE(datagrams().back().in_picture);
    ticks(60);
    EXPECT_TRUE(datagrams().back().in_picture);
    // One line after more than sixty ticks: the log is written when the answer changes, not on
    // each tick.
    EXPECT_EQ(log_.targeted_lines(), std::vector<std::string>{drawn_by_the_server});

    // The duplication reports the pointer again.
    set_view([this](CursorStreamView& view) { view.pointer = PointerReport{now_, true}; });
    ticks(1);
    EXPECT_FALSE(datagrams().back().in_picture);
    EXPECT_EQ(log_.targeted_lines(), (std::vector<std::string>{drawn_by_the_server, client_draws}));

    // A report that says the pointer is hidden: the picture holds it.
    set_view([](CursorStreamView& view) { view.pointer->visible = false; });
    // No waiting time applies here: a report of a hidden pointer takes effect on the next tick.
    ticks(1);
    EXPECT_TRUE(datagrams().back().in_picture);
}

TEST_F(CursorThreadTest, AnEmptyDisplaySendsNoPosition) {
    // The display is 0 wide, and the mapping divides by the width, so there is no position to
    // send. The shape does not depend on it and still goes out on tick 6.
    set_view([](CursorStreamView& view) { view.display = {0, 0, 0, 1080}; });
    ticks(6);
    EXPECT_TRUE(datagrams().empty());
    EXPECT_EQ(shapes_.size(), 1u);
}

TEST_F(CursorThreadTest, TheThreadIsNamedAndStopsWhenTheSessionEnds) {
    auto thread = spawn_cursor_thread(session(), desktop(), CursorTimes{1ms});
    {
        // The block gives the lock back before the join below. The thread takes the same mutex in
        // its ports, so it could not finish while the test held it.
        std::unique_lock lock(mutex_);
        sent_.wait(lock, [this] { return !datagrams_.empty(); });
    }
    // Atomic because the thread reads it through the ending port without the lock.
    ending_ = true;
    thread.join();
    const std::lock_guard lock(mutex_);
    ASSERT_FALSE(thread_names_.empty());
    EXPECT_EQ(thread_names_.front(), "corvane-cursor");
}

}  // namespace
}  // namespace corvane::host

/*
 * Runs the session's pipeline thread against rebuild requests and checks the stream description,
 * queued frames, control messages and log lines that come out. The thread and the tests share the
 * session state under `session->mutex`: a test changes the client's choices there, posts a request
 * to the stream switch and waits for its ticket before it looks at the result. That wait must not
 * happen with the mutex held, since the pipeline works on the same state. The last two tests need
 * no thread and put tables of cases through `put_aside_stale` and `encoder_fits`, using an encoder
 * with settable counters.
 */
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "corvane/platform/hevc_encoders.hpp"
#include "session/stream_build.hpp"
#include "session/stream_pipeline.hpp"
#include "stream_fixture.hpp"

namespace corvane::host {
namespace {

using testing::lines_containing;
using testing::messages_of;
using testing::SessionWorld;
using testing::StreamSession;

// The test pattern through the system's libx265 at a small size.
class TestPatternPipeline : public ::testing::Test {
protected:
    // Filled in before a StreamSession exists, because that constructor makes the session record
    // from the world.
    TestPatternPipeline() {
        world_.options.source = CaptureSource::TestPattern;
        world_.options.fps = 60;
        world_.services.handlers = testing::recording_handlers(world_.log);
    }

    // Declared before the world, so the capture is there first and is destroyed last.
    test::LogCapture log_;
    SessionWorld world_;
};

TEST_F(TestPatternPipeline, FramesCarryTheirGenerationAndEveryRebuildStartsWithAKeyframe) {
    StreamSession stream(world_);
    stream.want_video(320, 180);
    stream.start_pipeline();

    // The first stream: its description waits for `welcome`, so no `stream` goes out.
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));
    // Read from the session state, where the description is stored even though nothing was sent.
    auto first = stream.description();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1);
    EXPECT_EQ(first->source, "test-pattern");
    EXPECT_EQ(first->codec, "hevc");
    EXPECT_EQ(first->width, 320);
    EXPECT_EQ(first->height, 180);
    EXPECT_EQ(first->fps, 60);
    // The desktop keeps its own size, 1920 x 1080, while the stream takes 320 x 180 from the
    // viewport.
    EXPECT_EQ(first->desktop_width, 1920.0);
    EXPECT_EQ(first->desktop_height, 1080.0);
    EXPECT_TRUE(messages_of<protocol::StreamDescription>(stream.messages()).empty());
    // Takes the very first frame in the queue. frame_where discards the frames it passes over, so
    // later searches go on from here and cannot find an earlier frame again.
    const auto opening = stream.frame_where([](const SessionFrame&) { return true; });
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->first, 1u);
    EXPECT_TRUE(opening->second.keyframe);
    EXPECT_EQ(opening->second.width, 320u);
    EXPECT_EQ(opening->second.height, 180u);
    {
        // The block gives the lock back before the next rebuild(), which waits for the pipeline
        // thread.
        const std::lock_guard lock(stream.session->mutex);
        // Taking the opening keyframe straight off the queue, as above, clears neither flag.
        EXPECT_TRUE(stream.session->state.awaiting_keyframe);
        EXPECT_TRUE(stream.session->state.new_stream);
    }
    EXPECT_EQ(lines_containing(log_, "INFO session: streaming test-pattern (display 1 DISPLAY1) at 320x180 px, 60 fps"),
              1u);

    // 60 to 58 fps keeps the encoder (20 x 2 <= 60); the new description goes out.
    {
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.asked_fps = 58;
    }
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD | SWITCH_SEND_STREAM));
    EXPECT_EQ(lines_containing(log_, " (kept)"), 1u);
    const auto sent = messages_of<protocol::StreamDescription>(stream.messages());
    ASSERT_EQ(sent.size(), 1u);
    // The generation counts streams, not encoders: it goes from 1 to 2 although the encoder was
    // kept.
    EXPECT_EQ(sent[0].generation, 2);
    EXPECT_EQ(sent[0].fps, 58);
    EXPECT_EQ(stream.stream_generation(), 2u);
    // Frames of generation 1 may still be queued, so the search passes over them. A keyframe is
    // expected from the kept encoder too.
    EXPECT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 2 && frame.second.keyframe; }));

    // 58 to 55 fps: 20 x 3 > 58, a new encoder.
    {
        // Counted from the 60 fps of the first build the answer would be the same: 20 x 5 = 100 >
        // 60.
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.asked_fps = 55;
    }
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD | SWITCH_SEND_STREAM));
    // The count runs over the whole log, so still 1 means that this third build did not keep the
    // encoder.
    EXPECT_EQ(lines_containing(log_, " (kept)"), 1u);
    // Matches on the generation alone, so the first frame of stream 3 is the one tested. Asking
    // for a keyframe in the search would hide a first frame that is none.
    const auto third = stream.frame_where([](const SessionFrame& frame) { return frame.first == 3; });
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->second.keyframe);  // a new encoder's first frame, of this stream alone

    // The end: the stream stops with the pipeline and nothing is left aside.
    stream.stop();
    // stop() has joined the thread by now. The guard is declared after `stream`, so it is released
    // before the destructor calls stop() a second time, which then finds nothing to join.
    const std::lock_guard lock(stream.session->mutex);
    EXPECT_FALSE(stream.session->state.stream);
    EXPECT_FALSE(stream.session->put_aside_encoder.value);
}

TEST_F(TestPatternPipeline, NoStreamIsBuiltWhileVideoIsNotWantedAndADisplayListRequestKeepsTheLastOutcome) {
    StreamSession stream(world_);
    stream.start_pipeline();
    {
        // Sets the viewport by hand, as want_video() does, but leaves `video_wanted` alone, so the
        // missing wish for video is what makes the rebuild fail.
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.client_viewport = protocol::Viewport{.width = 320, .height = 180};
        stream.session->state.displays_offered = true;
    }
    // No video wanted yet (the first hello has not asked).
    EXPECT_FALSE(stream.rebuild(SWITCH_REBUILD));
    EXPECT_FALSE(stream.description());

    stream.want_video(320, 180);
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));
    // Empties the control queue, so that the count below covers the two list requests only.
    stream.messages();

    // The display list alone: sent even when unchanged, no rebuild, the outcome stays.
    EXPECT_TRUE(stream.rebuild(SWITCH_SEND_DISPLAYS));
    // Both calls return true without building anything, because the answer repeats the outcome of
    // the last rebuild, which succeeded.
    EXPECT_TRUE(stream.rebuild(SWITCH_SEND_DISPLAYS));
    const auto lists = messages_of<protocol::DisplayList>(stream.messages());
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].current, 1u);
    ASSERT_EQ(lists[0].displays.size(), 1u);
    EXPECT_EQ(stream.stream_generation(), 1u);

    // Paused: the running stream stops and the rebuild fails.
    {
        // `video_wanted` stays true here; the pause alone is enough to refuse the stream.
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.video_paused = true;
    }
    EXPECT_FALSE(stream.rebuild(SWITCH_REBUILD | SWITCH_SEND_STREAM));
    {
        const std::lock_guard lock(stream.session->mutex);
        // The failed rebuild does not leave the old stream running: the state holds none
        // afterwards.
        EXPECT_FALSE(stream.session->state.stream);
    }
    // A request without bits re-examines only and keeps the failed outcome.
    EXPECT_FALSE(stream.rebuild(0));
}

TEST_F(TestPatternPipeline, ThePatternStreamsNoRegionAndNeedsNoHdrDisplayForHdr) {
    StreamSession stream(world_);
    stream.want_video(320, 180);
    {
        // Both wishes are in place before the pipeline starts, so the very first build has to deal
        // with them.
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.region = protocol::Region{.x = 0, .y = 0, .width = 0.5, .height = 0.5};
        stream.session->state.hdr_asked = true;
    }
    stream.start_pipeline();
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));
    const auto description = stream.description();
    ASSERT_TRUE(description);
    // The client asked for the upper left quarter, yet the description names no region.
    EXPECT_FALSE(description->region);
    // HDR unless this machine's encoder cannot make it, which it then says.
    EXPECT_EQ(description->hdr, lines_containing(log_, "WARN encoder: no HDR (") == 0);
    // Either result passes as long as the log agrees with the description: HDR goes with no
    // warning and one such line, no HDR with a warning and none.
    EXPECT_EQ(lines_containing(log_, "test-pattern in HDR"), description->hdr ? 1u : 0u);
}

// Stands outside the fixture, which would choose the test pattern outright; here the pattern has
// to be reached through a capture that fails.
TEST(DisplayFallback, ADisplayThatCannotBeCapturedStreamsTheTestPattern) {
    test::LogCapture log;
    SessionWorld world;
    world.monitors = std::vector<platform::Monitor>{};  // the "No display" stand-in, id 0
    StreamSession stream(world);
    stream.want_video(320, 180);
    stream.start_pipeline();
    ASSERT_TRUE(stream.rebuild(SWITCH_REBUILD));
    const auto description = stream.description();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->source, "test-pattern");
    EXPECT_EQ(lines_containing(log, "WARN session: display 0 capture failed: "), 1u);
    EXPECT_EQ(lines_containing(log, "; using the test pattern"), 1u);
    // The stand-in is no display to name.
    EXPECT_EQ(lines_containing(log, "INFO session: streaming test-pattern (no display) at 320x180 px"), 1u);
    EXPECT_EQ(lines_containing(log, "No display"), 0u);
    {
        const std::lock_guard lock(stream.session->mutex);
        EXPECT_TRUE(stream.session->state.test_pattern_fallback);
        ASSERT_TRUE(stream.session->state.stream);
        // The stream still belongs to display 0, although its pictures come from the pattern.
        EXPECT_EQ(stream.session->state.stream->display_id, 0u);
    }
    // The failed capture uses up no generation: the fallback's frames are numbered 1.
    EXPECT_TRUE(stream.frame_where([](const SessionFrame& frame) { return frame.first == 1 && frame.second.keyframe; }));
}

// The system's encoders, whose first start waits until the test lets it go: a build held in the
// middle, while the test asks for more.
class HeldEncoders final : public platform::HevcEncoders {
public:
    // Only the first call waits. The wait gives up `mutex_`, which lets wait_entered() and
    // release() in, and `held_once_` is set beforehand, so a later call goes straight on to the
    // system's encoders. The wait has no time limit: release() must come before the StreamSession
    // is destroyed, as its stop() joins the thread held here.
    Status start() override {
        std::unique_lock lock(mutex_);
        if (!held_once_) {
            held_once_ = true;
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        return system_->start();
    }
    Result<platform::EncoderActivations> list(platform::EncoderPass pass) override { return system_->list(pass); }
    Result<platform::EncoderActivations> list_for_adapter(platform::AdapterLuid adapter) override {
        return system_->list_for_adapter(adapter);
    }

    // Returns false when no build gets here within kWait. `entered_` stays set, so a call after
    // the build has arrived returns at once.
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kWait, [this] { return entered_; });
    }
    void release() {
        // `released_` stays set as well, so a release before the first start() means that start()
        // does not wait.
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<platform::HevcEncoders> system_ = platform::system_hevc_encoders();
    std::mutex mutex_;
    std::condition_variable changed_;
    // These flags are guarded by `mutex_` and go from false to true once; none is reset, so an
    // object serves for one hold.
    bool held_once_ = false;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(TestPatternPipeline, ARebuildSupersededWhileBuildingHandsItsFlagsToTheNewestTicket) {
    // The test keeps its own pointer beside the one in the services, to let the build go later.
    auto encoders = std::make_shared<HeldEncoders>();
    world_.services.hevc_encoders = encoders;
    StreamSession stream(world_);
    stream.want_video(320, 180);
    {
        const std::lock_guard lock(stream.session->mutex);
        stream.session->state.displays_offered = true;
    }
    stream.start_pipeline();

    // Uses the mailbox directly, since rebuild() would wait for a ticket that cannot be answered
    // while the build is held.
    StreamSwitch& mailbox = stream.session->stream_switch;
    const std::uint64_t first = mailbox.request_switch(SWITCH_REBUILD | SWITCH_SEND_STREAM);
    // From here the first build is known to be under way, so the next two requests surely arrive
    // in the middle of it.
    ASSERT_TRUE(encoders->wait_entered());
    const std::uint64_t second = mailbox.request_switch(SWITCH_SEND_DISPLAYS);
    const std::uint64_t third = mailbox.request_switch(SWITCH_REBUILD);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (const std::uint64_t ticket : {first, second, third}) {
        // wait_switch_done() blocks, so each ticket gets a thread of its own. The references stay
        // valid because the threads are joined below, before the locals go.
        waiters.emplace_back([&mailbox, &released, ticket] { released += mailbox.wait_switch_done(ticket) ? 1 : 0; });
    }
    encoders->release();
    for (auto& waiter : waiters) waiter.join();
    // The two superseded tickets are answered with success too, not dropped or failed.
    EXPECT_EQ(released.load(), 3);

    // One stream was committed, for the newest ticket, with the flags of all three.
    EXPECT_EQ(stream.stream_generation(), 1u);
    // The held build was not committed: it logged no stream and took no generation.
    EXPECT_EQ(lines_containing(log_, "INFO session: streaming"), 1u);
    // Reading empties the queue, so it is read once and searched twice. The newest ticket asked
    // for a rebuild alone; the description comes from the first ticket's flag and the display list
    // from the second's.
    const auto messages = stream.messages();
    const auto descriptions = messages_of<protocol::StreamDescription>(messages);
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].generation, 1);
    EXPECT_EQ(messages_of<protocol::DisplayList>(messages).size(), 1u);
}

// An encoder whose facts a test sets.
class SetEncoder final : public StreamEncoder {
public:
    bool send_bitrate(std::uint32_t) override { return true; }
    const EncoderCounters& counters() const override { return counters_; }
    bool gpu_frames() const override { return on_card; }
    bool hardware() const override { return true; }
    std::string description() const override { return "set encoder"; }

    // Sets totals and does not add to them, so a case can state its counts outright.
    void fed(std::uint32_t in, std::uint32_t out) {
        counters_.frames_fed = in;
        counters_.frames_out = out;
    }

    // Stands for frames that stay on the graphics card; a case sets it to false for frames that go
    // through memory.
    bool on_card = true;

private:
    EncoderCounters counters_;
};

TEST(PutAsideEncoder, IsLetGoWhenAChoiceChangedOrItsFramesOnTheCardFailed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Agrees with the values given to the put-aside encoder in the loop, so that each variant
    // below differs from them in one choice.
    const StreamChoices as_put = {.data_saver = false,
                                  .hdr_wanted = false,
                                  .viewport_width = 1920,
                                  .viewport_height = 1080,
                                  .scale_choice = std::nullopt,
                                  .fps_choice = 60};
    // `aside_scale` is the scale the encoder was put aside with and `now` holds the choices at the
    // time of asking; `stale` is the expected answer.
    struct Case {
        const char* what;
        std::optional<double> aside_scale;
        StreamChoices now;
        std::uint32_t fed;
        bool on_card;
        bool stale;
    };
    StreamChoices lower = as_put;
    lower.viewport_height = 1079;
    StreamChoices saver = as_put;
    saver.data_saver = true;
    StreamChoices hdr = as_put;
    hdr.hdr_wanted = true;
    StreamChoices no_fps = as_put;
    no_fps.fps_choice = std::nullopt;
    StreamChoices fps_59 = as_put;
    fps_59.fps_choice = 59;
    StreamChoices half = as_put;
    half.scale_choice = 0.5;
    StreamChoices not_a_number = as_put;
    not_a_number.scale_choice = nan;
    // Choices are compared exactly, so 1079 against 1080 lines is already stale. The counters
    // matter only for frames on the card: 120 in with none out is still accepted, 121 is not.
    const Case cases[] = {
        {"nothing changed", std::nullopt, as_put, 0, true, false},
        {"a viewport one pixel lower", std::nullopt, lower, 0, true, true},
        {"the data saver", std::nullopt, saver, 0, true, true},
        {"HDR wanted", std::nullopt, hdr, 0, true, true},
        {"no frame rate asked where one was", std::nullopt, no_fps, 0, true, true},
        {"another frame rate", std::nullopt, fps_59, 0, true, true},
        {"a scale where none was", std::nullopt, half, 0, true, true},
        {"the same scale", 0.5, half, 0, true, false},
        {"a NaN scale never equals itself", nan, not_a_number, 0, true, true},
        {"120 frames in, none out", std::nullopt, as_put, 120, true, false},
        {"121 frames in, none out, on the card", std::nullopt, as_put, 121, true, true},
        {"121 frames in, none out, through memory", std::nullopt, as_put, 121, false, false},
    };
    for (const auto& c : cases) {
        auto encoder = std::make_shared<SetEncoder>();
        encoder->fed(c.fed, 0);
        encoder->on_card = c.on_card;
        PutAsideEncoder aside{.scale_choice = c.aside_scale,
                              .fps_choice = 60,
                              .viewport_width = 1920,
                              .viewport_height = 1080,
                              .encoder = encoder};
        EXPECT_EQ(put_aside_stale(aside, c.now), c.stale) << c.what;
    }
}

TEST(StreamEncoderReuse, NeedsTheSameDeviceAndSettingsAndFrameRatesWithinFivePercent) {
    const EncoderSettings made{.width = 1280,
                               .height = 720,
                               .fps = 60,
                               .bitrate = 4'000'000,
                               .rate_control = RateControl::Ldvbr,
                               .quality_vs_speed = 50,
                               .software_only = false,
                               .hdr = false};
    // Two distinct devices, handed over by address; a null pointer means that the frames go
    // through memory.
    GpuDevice one;
    GpuDevice other;
    struct Case {
        const char* what;
        EncoderSettings wanted;
        const GpuDevice* made_on;
        const GpuDevice* wanted_on;
        bool fits;
    };
    // Copies `made` and changes the copy, so a row differs from the original in the one field it
    // names.
    const auto with = [&](auto change) {
        EncoderSettings settings = made;
        change(settings);
        return settings;
    };
    // The limit itself still fits: at 57 fps the difference is 3, and 20 x 3 = 60 is not above 60.
    // The bit rate plays no part, as even 1 fits.
    const Case cases[] = {
        {"the same", made, &one, &one, true},
        {"both through memory", made, nullptr, nullptr, true},
        {"another bit rate", with([](auto& s) { s.bitrate = 1; }), nullptr, nullptr, true},
        {"58 fps (20 x 2 = 40 <= 60)", with([](auto& s) { s.fps = 58; }), nullptr, nullptr, true},
        {"57 fps (60 <= 60)", with([](auto& s) { s.fps = 57; }), nullptr, nullptr, true},
        {"56 fps (80 > 60)", with([](auto& s) { s.fps = 56; }), nullptr, nullptr, false},
        {"another device", made, &one, &other, false},
        {"a device where there was none", made, nullptr, &one, false},
        {"another width", with([](auto& s) { s.width = 1282; }), nullptr, nullptr, false},
        {"another height", with([](auto& s) { s.height = 722; }), nullptr, nullptr, false},
        {"HDR", with([](auto& s) { s.hdr = true; }), nullptr, nullptr, false},
        {"software only", with([](auto& s) { s.software_only = true; }), nullptr, nullptr, false},
        {"another rate control", with([](auto& s) { s.rate_control = RateControl::Cbr; }), nullptr, nullptr, false},
        {"another speed", with([](auto& s) { s.quality_vs_speed = 20; }), nullptr, nullptr, false},
    };
    SetEncoder healthy;
    for (const auto& c : cases) EXPECT_EQ(encoder_fits(healthy, made, c.made_on, c.wanted, c.wanted_on), c.fits) << c.what;

    // The settings and devices agree completely here, so only the 121 frames without output can be
    // the reason for the refusal.
    SetEncoder broken;
    broken.fed(121, 0);
    EXPECT_FALSE(encoder_fits(broken, made, nullptr, made, nullptr));
}

}  // namespace
}  // namespace corvane::host

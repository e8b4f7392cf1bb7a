// The encode loop on the fake encoder, one message at a time: which pictures reach the encoder,
// what each access unit becomes, and what the codec properties are told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "corvane/protocol/hevc.hpp"
#include "encoder_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/fake_hevc_encoder.hpp"
#include "video/encode_loop.hpp"
#include "video/encoder_hand_off.hpp"
#include "video/hevc_encoder.hpp"

namespace corvane::host {
namespace {

using platform::CodecProperty;
using test::FakeEncoderSpec;

// Feeds messages to handle_encoder_message on the test's own thread and compares three records:
// the fake encoder's journal of what it was given, the frames that reached the sink, and the
// encoder's own counters. A test makes an encoder, sends messages through the fixture's helpers
// and reads the result back from the recorder. The count of frames in flight must be raised before
// a frame message is handled, because the handler takes it down and goes by it to tell whether a
// newer frame is queued. The last tests put the channel and the hand-off rule in front of the same
// handler and move a virtual clock instead of sleeping.
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 64;

class EncodeLoop : public ::testing::Test {
protected:
    // A width of 0 counts as no settings given and is replaced by the defaults, so a test that
    // changes one field has to start from defaults(). Each call adds another fake and points
    // journal_ at it; the journal of an earlier encoder is then no longer reachable through the
    // fixture.
    HevcEncoder make_encoder(FakeEncoderSpec spec, EncoderSettings settings = {}) {
        if (settings.width == 0) settings = defaults();
        journal_ = encoders_.add_software(std::move(spec));
        auto listed = encoders_.list(platform::EncoderPass::Software);
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(listed && !listed->empty());
        // The encoder added last, when a test makes more than one.
        auto encoder = setup_encoder(*listed->back(), "Fake HEVC Encoder", false, settings, sender_.event_sender(),
                                     nullptr, std::make_shared<EncoderCounters>());
        EXPECT_TRUE(encoder) << encoder.error().chain_text();
        return std::move(*encoder);
    }

    static EncoderSettings defaults() {
        return EncoderSettings{.width = kWidth, .height = kHeight, .fps = 60, .bitrate = 1'000'000};
    }

    // With this one no NeedInput or HaveOutput message is needed: a single Frame message takes the
    // picture through the encoder to the sink.
    static FakeEncoderSpec synchronous() { return FakeEncoderSpec{.asynchronous = false}; }

    // Counts the picture in first, so the handler finds exactly this one in flight and treats it
    // as the newest. Tests that need their own timings, a wrong payload or another sink do the
    // counting themselves.
    void frame(HevcEncoder& encoder, std::uint8_t value, bool keyframe = false) {
        in_flight_ += 1;
        handle(encoder, EncoderMessage{EncoderMessage::Frame{test::memory_frame(kWidth, kHeight, false, value), keyframe}});
    }

    // Expects the handler to ask for more messages. The one message that ends the loop therefore
    // cannot go through here.
    void handle(HevcEncoder& encoder, EncoderMessage message) {
        EXPECT_TRUE(handle_encoder_message(encoder, std::move(message), in_flight_, sink_));
    }

    // The fake slice of every recorded frame.
    std::vector<test::FakeSlice> slices() const {
        // Units that are not fake slices are passed over, so the list holds slices, not frames,
        // and its length need not match the recorder's.
        std::vector<test::FakeSlice> read;
        for (const auto& frame : recorder_.frames()) {
            // The payload is converted with no parameter sets in front; those are checked
            // separately through the frame's parameter_sets.
            const auto annexb = protocol::frame_to_annexb({}, frame.payload);
            EXPECT_TRUE(annexb);
            for (const auto unit : protocol::split_annexb(*annexb)) {
                if (auto slice = test::read_fake_slice(unit)) read.push_back(*slice);
            }
        }
        return read;
    }

    test::FakeHevcEncoders encoders_;
    // Read under its own mutex, in short scopes, so that it is not held while the encoder is
    // called again.
    std::shared_ptr<test::FakeEncoderJournal> journal_;
    // Only the event sender of this channel is handed on. Nothing here reads the receiver, so the
    // tests pass NeedInput and HaveOutput to the handler themselves and decide when each arrives.
    std::pair<EncoderSender, EncoderReceiver> channel_ = encoder_channel();
    // Refers into channel_, which must stay declared before it.
    EncoderSender& sender_ = channel_.first;
    std::atomic<std::uint64_t> in_flight_{0};
    test::FrameRecorder recorder_;
    // Made from recorder_, so recorder_ has to be declared first.
    EncodedFrameSink sink_ = recorder_.sink();
};

TEST_F(EncodeLoop, OfThreeQueuedFramesOnlyTheLastIsEncodedAndKeepsAnEarlierKeyframeWish) {
    auto encoder = make_encoder(synchronous());
    // A keyframe first, so that the wish below is the only reason for the second one.
    frame(encoder, 0x10);
    // Set to 3 by hand as if all three were already queued. Each message takes one off, so the
    // handler still sees newer frames behind 0x21 and 0x22 and passes them over; at 0x23 none is
    // left behind and it is fed.
    in_flight_ = 3;
    const auto first = EncoderMessage{EncoderMessage::Frame{test::memory_frame(kWidth, kHeight, false, 0x21), true}};
    handle(encoder, first);
    handle(encoder, EncoderMessage{EncoderMessage::Frame{test::memory_frame(kWidth, kHeight, false, 0x22), false}});
    handle(encoder, EncoderMessage{EncoderMessage::Frame{test::memory_frame(kWidth, kHeight, false, 0x23), false}});

    EXPECT_EQ(in_flight_, 0u);
    const auto read = slices();
    ASSERT_EQ(read.size(), 2u);
    // The fill byte of the picture comes back as two hex digits of text, so 0x23 reads "23".
    EXPECT_EQ(read[1].first_byte, "23");
    // Fed are 0x10 and 0x23. The wish came with 0x21, which was never encoded, and has to show on
    // the second output although 0x23 did not ask for it.
    EXPECT_EQ(encoder.counters->frames_fed, 2u);
    const auto frames = recorder_.frames();
    EXPECT_TRUE(frames[1].keyframe);
    EXPECT_EQ(frames[1].parameter_sets, test::fake_parameter_sets());
}

TEST_F(EncodeLoop, AnAsynchronousEncoderWithTwoRequestsFeedsAFrameAtOnceAndKeepsOne) {
    auto encoder = make_encoder(FakeEncoderSpec{.first_requests = 2});
    // Each NeedInput adds one credit and each picture fed spends one: 2 after these messages, 1
    // after the frame. With a credit at hand the frame goes in without waiting for another
    // message.
    handle(encoder, EncoderMessage{EncoderMessage::NeedInput{}});
    handle(encoder, EncoderMessage{EncoderMessage::NeedInput{}});
    EXPECT_EQ(encoder.input_credits, 2u);
    frame(encoder, 0x31);
    EXPECT_EQ(encoder.input_credits, 1u);
    {
        // The block ends the lock before the next message reaches the encoder.
        const std::lock_guard lock(journal_->mutex);
        EXPECT_EQ(journal_->inputs.size(), 1u);
    }
    // Nothing comes out before the encoder says it has output.
    EXPECT_TRUE(recorder_.frames().empty());
    handle(encoder, EncoderMessage{EncoderMessage::HaveOutput{}});
    ASSERT_EQ(recorder_.frames().size(), 1u);
    EXPECT_EQ(slices().front().first_byte, "31");
}

TEST_F(EncodeLoop, AnAsynchronousEncoderWithoutRequestsKeepsTheNewestFrameUntilItAsks) {
    auto encoder = make_encoder(FakeEncoderSpec{.first_requests = 1});
    // There is no credit yet, so 0x41 is held back, and 0x42 then takes its place instead of
    // queueing behind it.
    frame(encoder, 0x41);
    frame(encoder, 0x42);
    {
        const std::lock_guard lock(journal_->mutex);
        EXPECT_TRUE(journal_->inputs.empty());
    }
    // The request alone feeds the held frame; no further Frame message is needed to set it going.
    handle(encoder, EncoderMessage{EncoderMessage::NeedInput{}});
    handle(encoder, EncoderMessage{EncoderMessage::HaveOutput{}});
    ASSERT_EQ(slices().size(), 1u);
    EXPECT_EQ(slices().front().first_byte, "42");
}

TEST_F(EncodeLoop, FramesCarryTheirTimingsAndTheEncodersSize) {
    auto encoder = make_encoder(synchronous());
    auto captured = test::memory_frame(kWidth, kHeight, false, 1);
    // Each timing gets a different value, so that two fields swapped on the way through would
    // show.
    captured.capture_time_us = 1'700'000'000'123'456;
    captured.queued_ms = 1.5;
    captured.convert_ms = 2.5;
    captured.finish_ms = 3.5;
    in_flight_ = 1;
    handle(encoder, EncoderMessage{EncoderMessage::Frame{std::move(captured), false}});
    const auto frames = recorder_.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].capture_time_us, 1'700'000'000'123'456u);
    EXPECT_EQ(frames[0].queued_ms, 1.5);
    EXPECT_EQ(frames[0].convert_ms, 2.5);
    EXPECT_EQ(frames[0].finish_ms, 3.5);
    // Waiting and encoding are measured on the real clock while the test runs, so only the lower
    // bound can be checked.
    EXPECT_GE(frames[0].wait_ms, 0);
    EXPECT_GE(frames[0].encode_ms, 0);
    EXPECT_EQ(frames[0].width, kWidth);
    EXPECT_EQ(frames[0].height, kHeight);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(encoder.counters->frames_out, 1u);
}

// While a synchronous encoder encodes a picture it shows since when (its access unit reaches the
// sink before that ends), and afterwards it waits again with its time a picture noted.
TEST_F(EncodeLoop, ASynchronousEncoderShowsWhenItIsBusyAndItsTimeAPicture) {
    auto encoder = make_encoder(synchronous());
    std::vector<std::int64_t> busy_at_sink;
    // The value has to be read inside the sink: by the time the handler returns it is back to 0.
    EncodedFrameSink watching = [&](EncodedFrame frame) {
        busy_at_sink.push_back(encoder.counters->encoding_since_ns.load());
        sink_(std::move(frame));
    };
    // Nanoseconds since the steady clock's epoch, the same scale as encoding_since_ns, so the two
    // compare directly.
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    for (const std::uint8_t value : {0x51, 0x52}) {
        // Counted by hand because frame() would deliver to sink_ and not to the watching sink,
        // which passes each frame on to it.
        in_flight_ += 1;
        EXPECT_TRUE(handle_encoder_message(
            encoder, EncoderMessage{EncoderMessage::Frame{test::memory_frame(kWidth, kHeight, false, value), false}},
            in_flight_, watching));
        // 0 stands for not encoding.
        EXPECT_EQ(encoder.counters->encoding_since_ns.load(), 0);
        EXPECT_GT(encoder.counters->recent_encode_ns.load(), 0);
    }
    ASSERT_EQ(busy_at_sink.size(), 2u);
    for (const auto since : busy_at_sink) EXPECT_GE(since, before);
}

TEST_F(EncodeLoop, AnAsynchronousEncoderNotesNoTimeAPicture) {
    auto encoder = make_encoder(FakeEncoderSpec{.first_requests = 1});
    handle(encoder, EncoderMessage{EncoderMessage::NeedInput{}});
    frame(encoder, 0x53);
    handle(encoder, EncoderMessage{EncoderMessage::HaveOutput{}});
    ASSERT_EQ(recorder_.frames().size(), 1u);
    // Both stay at 0 although a picture went all the way through, so for an asynchronous encoder a
    // 0 in recent_encode_ns does not mean that nothing was encoded.
    EXPECT_EQ(encoder.counters->encoding_since_ns.load(), 0);
    EXPECT_EQ(encoder.counters->recent_encode_ns.load(), 0);
}

TEST_F(EncodeLoop, SampleTimesFollowTheFrameRateAndAFrameRateOf0CountsAsOne) {
    struct Case {
        std::uint32_t fps;
        std::int64_t duration;
    };
    // Times are in units of 100 ns, 10'000'000 to the second: at 60 frames a second that is
    // 166'666 with the fraction cut off, and a rate of 0 is worked out as 1, a full second,
    // instead of dividing by zero.
    for (const Case c : {Case{60, 166'666}, Case{0, 10'000'000}}) {
        auto settings = defaults();
        settings.fps = c.fps;
        // A new encoder for each case starts its times at 0 again, and journal_ now belongs to it.
        auto encoder = make_encoder(synchronous(), settings);
        frame(encoder, 1);
        frame(encoder, 2);
        const std::lock_guard lock(journal_->mutex);
        ASSERT_EQ(journal_->inputs.size(), 2u) << c.fps;
        EXPECT_EQ(journal_->inputs[0].time, 0) << c.fps;
        // The second picture starts where the first one's duration ends.
        EXPECT_EQ(journal_->inputs[1].time, c.duration) << c.fps;
        EXPECT_EQ(journal_->inputs[1].duration, c.duration) << c.fps;
    }
}

TEST_F(EncodeLoop, AKeyframeWishForcesTheNextFrame) {
    auto encoder = make_encoder(synchronous());
    frame(encoder, 1);
    frame(encoder, 2);
    frame(encoder, 3, true);
    const auto frames = recorder_.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[1].keyframe);
    // Parameter sets go out with keyframes only.
    EXPECT_TRUE(frames[1].parameter_sets.empty());
    EXPECT_TRUE(frames[2].keyframe);
    EXPECT_EQ(frames[2].parameter_sets, test::fake_parameter_sets());
    const std::lock_guard lock(journal_->mutex);
    // Set exactly once, for the third frame. The keyframe that opens the stream comes without
    // being forced, and the wish is used up by the frame it was made for.
    EXPECT_EQ(std::count(journal_->properties.begin(), journal_->properties.end(),
                         std::pair{CodecProperty::ForceKeyFrame, 1u}),
              1);
}

TEST_F(EncodeLoop, ARefusedKeyframeDropsTheFrameAndTheWishStays) {
    const test::LogCapture log;
    auto encoder = make_encoder(FakeEncoderSpec{.asynchronous = false, .force_keyframe_refused = true});
    frame(encoder, 1, true);
    EXPECT_TRUE(recorder_.frames().empty());
    // The wish has to outlive the dropped frame, or the receiver that asked would wait for a
    // keyframe that nobody requests again. The index stays at 0 because no picture went in.
    EXPECT_TRUE(encoder.force_keyframe);
    EXPECT_EQ(encoder.frame_index, 0u);
    // The refused picture came from memory, so it must not count as a failure of frames on the
    // graphics card.
    EXPECT_FALSE(encoder.counters->gpu_frames_failed);
    const auto lines = log.targeted_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               // Only the start of the line is compared; what follows is the
                               // reason for the refusal.
                               return line.starts_with("WARN corvane::encoder: encoder: input refused: ");
                           }),
              lines.end());
}

TEST_F(EncodeLoop, TheFirstKeyframeTakesTheSequenceHeadersParameterSetsWhenItHasNone) {
    // The fake's access units now carry no parameter sets, so those expected on the first keyframe
    // can only come from the sequence header.
    auto encoder = make_encoder(FakeEncoderSpec{.asynchronous = false, .parameter_sets_in_band = false});
    frame(encoder, 1);
    frame(encoder, 2);
    const auto frames = recorder_.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(frames[0].parameter_sets, test::fake_parameter_sets());
    EXPECT_TRUE(frames[1].parameter_sets.empty());
}

TEST_F(EncodeLoop, AnOutputWithoutSlicesGivesNoFrameButUsesUpItsPicture) {
    // Pictures are counted from 0 here, so 1 is the second one, captured at 2222.
    auto encoder = make_encoder(FakeEncoderSpec{.asynchronous = false, .pictures_without_slices = {1}});
    auto second = test::memory_frame(kWidth, kHeight, false, 2);
    second.capture_time_us = 2222;
    auto third = test::memory_frame(kWidth, kHeight, false, 3);
    third.capture_time_us = 3333;
    frame(encoder, 1);
    in_flight_ += 1;
    handle(encoder, EncoderMessage{EncoderMessage::Frame{std::move(second), false}});
    in_flight_ += 1;
    handle(encoder, EncoderMessage{EncoderMessage::Frame{std::move(third), false}});
    const auto frames = recorder_.frames();
    ASSERT_EQ(frames.size(), 2u);
    // Outputs are matched with the inputs still pending. If the picture without slices left its
    // entry behind, the third output would carry 2222 instead of 3333.
    EXPECT_EQ(frames[1].capture_time_us, 3333u);
    EXPECT_EQ(encoder.counters->frames_fed, 3u);
    // Three pictures went in but only two count as out, because an output without slices is no
    // frame.
    EXPECT_EQ(encoder.counters->frames_out, 2u);
    EXPECT_TRUE(encoder.pending_inputs.empty());
}

TEST_F(EncodeLoop, MemoryFramesOfTheWrongLengthAreSkipped) {
    struct Case {
        bool hdr;
        std::size_t bytes;
        const char* line;
    };
    // Each length is right for the other format: 64 x 64 is 4096 pixels, NV12 takes one and a half
    // bytes for each, 6144, and P010 three, 12288. A check that ignored the hdr setting would let
    // both through.
    const Case cases[] = {
        {false, kWidth * kHeight * 3, "WARN corvane::encoder: encoder: frame of 12288 bytes is not 64x64 NV12; skipped"},
        {true, kWidth * kHeight * 3 / 2, "WARN corvane::encoder: encoder: frame of 6144 bytes is not 64x64 P010; skipped"},
    };
    for (const auto& c : cases) {
        const test::LogCapture log;
        auto settings = defaults();
        settings.hdr = c.hdr;
        auto encoder = make_encoder(synchronous(), settings);
        host::CapturedFrame wrong;
        wrong.payload.picture = FramePayload::Memory{std::vector<std::uint8_t>(c.bytes)};
        // Set rather than added to, so each pass begins with exactly one frame in flight.
        in_flight_ = 1;
        handle(encoder, EncoderMessage{EncoderMessage::Frame{std::move(wrong), false}});
        EXPECT_EQ(encoder.counters->frames_fed, 0u);
        const auto lines = log.targeted_lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
    // Twice the SDR size is right for HDR.
    auto settings = defaults();
    settings.hdr = true;
    auto encoder = make_encoder(synchronous(), settings);
    in_flight_ = 1;
    handle(encoder, EncoderMessage{EncoderMessage::Frame{test::memory_frame(kWidth, kHeight, true, 7), false}});
    EXPECT_EQ(encoder.counters->frames_fed, 1u);
    const std::lock_guard lock(journal_->mutex);
    // 12288 bytes, the length refused for SDR in the first case.
    EXPECT_EQ(journal_->inputs.back().bytes, std::size_t{kWidth} * kHeight * 3);
}

TEST_F(EncodeLoop, AFrameOnTheGraphicsCardForAnEncoderThatTakesNoneIsSkipped) {
    const test::LogCapture log;
    auto encoder = make_encoder(synchronous());
    auto texture = test::nv12_texture(kWidth, kHeight, 5);
    host::CapturedFrame on_card;
    on_card.payload.picture = FramePayload::Texture{texture};
    in_flight_ = 1;
    handle(encoder, EncoderMessage{EncoderMessage::Frame{std::move(on_card), false}});
    EXPECT_EQ(encoder.counters->frames_fed, 0u);
    // The one reference left is the test's own: a skipped frame gives its texture back at once and
    // does not stay among the pending inputs.
    EXPECT_EQ(texture.use_count(), 1);
    const auto lines = log.targeted_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN corvane::encoder: encoder: a frame on the graphics card for an encoder that takes none; "
                        "skipped"),
              lines.end());
}

TEST_F(EncodeLoop, BitrateChangesSetThePeakAndBufferOnlyOutsideCbr) {
    struct Case {
        RateControl mode;
        std::vector<std::pair<CodecProperty, std::uint32_t>> expected;
    };
    // For a mean of 2'000'000 the peak is one and a half times that, 3'000'000, and the buffer an
    // eighth, 250'000. The lists are compared in order, so peak and buffer must be set before the
    // mean. Under Cbr the mean is the only property touched.
    const Case cases[] = {
        {RateControl::Cbr, {{CodecProperty::MeanBitRate, 2'000'000}}},
        {RateControl::Vbr,
         {{CodecProperty::MaxBitRate, 3'000'000},
          {CodecProperty::BufferSize, 250'000},
          {CodecProperty::MeanBitRate, 2'000'000}}},
    };
    for (const auto& c : cases) {
        auto settings = defaults();
        settings.rate_control = c.mode;
        auto encoder = make_encoder(synchronous(), settings);
        // Setting up the encoder may already have written properties, so the comparison starts
        // behind them. The lambda gives the lock back before the message is handled.
        const std::size_t before = [&] {
            const std::lock_guard lock(journal_->mutex);
            return journal_->properties.size();
        }();
        handle(encoder, EncoderMessage{EncoderMessage::Bitrate{2'000'000}});
        EXPECT_EQ(encoder.bitrate, 2'000'000u);
        const std::lock_guard lock(journal_->mutex);
        const std::vector<std::pair<CodecProperty, std::uint32_t>> set(journal_->properties.begin() + before,
                                                                       journal_->properties.end());
        EXPECT_EQ(set, c.expected) << rate_control_name(c.mode);
    }
}

TEST_F(EncodeLoop, ARefusedBitrateIsLoggedAndStillKept) {
    const test::LogCapture log;
    // Only changes after the start are refused, so the encoder is still set up normally with its
    // first bitrate.
    auto encoder = make_encoder(FakeEncoderSpec{.asynchronous = false, .mean_bitrate_refused_while_streaming = true});
    handle(encoder, EncoderMessage{EncoderMessage::Bitrate{700'000}});
    // The field holds the bitrate last asked for, which after a refusal is not what the encoder is
    // using.
    EXPECT_EQ(encoder.bitrate, 700'000u);
    const auto lines = log.targeted_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN corvane::encoder: encoder: bitrate change to 700000 refused: the encoder does not take "
                        "that value"),
              lines.end());
}

TEST_F(EncodeLoop, AnEncoderWithoutCodecPropertiesOnlyKeepsTheBitrate) {
    auto encoder = make_encoder(FakeEncoderSpec{.asynchronous = false, .has_codec_api = false});
    handle(encoder, EncoderMessage{EncoderMessage::Bitrate{900'000}});
    EXPECT_EQ(encoder.bitrate, 900'000u);
    // Without codec properties the encoder still has to encode; the empty journal list below
    // covers the setup as well as the bitrate message.
    frame(encoder, 1);
    EXPECT_EQ(recorder_.frames().size(), 1u);
    const std::lock_guard lock(journal_->mutex);
    EXPECT_TRUE(journal_->properties.empty());
}

TEST_F(EncodeLoop, TheEventsEndingEndsTheLoop) {
    auto encoder = make_encoder(synchronous());
    // False tells the caller to stop taking messages. Called directly because handle() expects
    // true.
    EXPECT_FALSE(handle_encoder_message(encoder, EncoderMessage{EncoderMessage::EventsEnded{}}, in_flight_, sink_));
}

// A steady 60 frames a second handed to the encoder thread through its channel, in virtual time:
// the source follows `hand_off`, the fake encoder is busy for each picture as long as the next
// of `encode_ms` says (in turn). Gives the numbers of the encoded pictures (the fake slices'
// first bytes) and the most pictures that ever waited in the channel.
struct HandOffRun {
    // Numbers fit one byte, as each picture carries its number as its fill value, so they would
    // start again at 0 after 255.
    std::vector<int> encoded;
    std::uint64_t most_waiting = 0;
    // Pictures displaced while sending plus those the loop passed over.
    std::uint64_t skipped = 0;
};

class HandOffRule : public EncodeLoop {
protected:
    // Plays source and encoder in turn on one thread. The clock is a plain variable that jumps
    // from one event to the next, so 240 pictures, four seconds of video, need no sleeping and the
    // outcome does not hang on the machine's speed.
    HandOffRun run(const std::vector<int>& encode_ms, int frames) {
        using Clock = std::chrono::steady_clock;
        auto encoder = make_encoder(synchronous());
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
        const Clock::time_point start{};
        // A channel of its own for the frames, apart from the fixture's channel, whose sender the
        // encoder was given for its events.
        auto [sender, receiver] = encoder_channel();
        std::atomic<std::uint32_t> skipped{0};
        HandOffRun outcome;
        Clock::time_point now = start;
        Clock::time_point encoder_free = start;
        Clock::time_point source_next = start;
        int sent = 0;
        std::size_t taken = 0;
        // Goes on after the last picture is sent until the channel is empty, so the final ones are
        // encoded and counted too.
        while (sent < frames || in_flight_.load() > 0) {
            // The encoder comes before the source: when both are due at the same moment the
            // waiting picture is taken first, and the source then finds the place free.
            if (now >= encoder_free && in_flight_.load() > 0) {
                auto message = receiver.recv();
                EXPECT_TRUE(message);
                if (!message) break;
                EXPECT_TRUE(handle_encoder_message(encoder, std::move(*message), in_flight_, sink_));
                // The fake's real running time does not count; the list says how long it is busy.
                // With 45 it takes nothing for 45 ms of virtual time, about 2.7 periods at 60 a
                // second.
                encoder_free = now + std::chrono::milliseconds(encode_ms[taken++ % encode_ms.size()]);
            }
            if (sent < frames && now >= source_next) {
                // Reckoned from the start and not from the last picture sent, so one late picture
                // does not push back all that follow.
                const auto due = start + period * sent;
                const auto decision = hand_off(now, due, period, in_flight_.load());
                if (decision.now) {
                    // Only picture 0 asks for a keyframe. Whatever this send displaces is added to
                    // skipped.
                    EXPECT_TRUE(send_frame(sender, in_flight_,
                                           test::memory_frame(kWidth, kHeight, false, static_cast<std::uint8_t>(sent)),
                                           sent == 0, &skipped));
                    // Read straight after sending, when the count is at its highest, before the
                    // encoder takes one.
                    outcome.most_waiting = std::max(outcome.most_waiting, in_flight_.load());
                    sent += 1;
                    source_next = start + period * sent;
                } else {
                    // The source tries the same picture again at that time, so sent and its due
                    // time stay as they are. The time has to lie ahead, because the clock only
                    // moves on to the next event.
                    source_next = decision.look_again;
                }
            }
            Clock::time_point next = Clock::time_point::max();
            if (sent < frames) next = std::min(next, source_next);
            // An encoder that is already free takes the new picture at the present time, in
            // another pass without moving the clock; hence the later of the two times. With
            // nothing waiting, the encoder gives no event.
            if (in_flight_.load() > 0) next = std::min(next, std::max(encoder_free, now));
            // The next due time may already have passed after a late picture, and the clock must
            // not run backwards.
            now = std::max(now, next);
        }
        for (const auto& slice : slices()) outcome.encoded.push_back(std::stoi(slice.first_byte, nullptr, 16));
        outcome.skipped = skipped.load() + encoder.counters->frames_skipped.load();
        return outcome;
    }
};

// The mean encode time keeps up with 60 a second, but now and then a picture takes two or three
// periods: the pictures due meanwhile wait for the encoder instead of displacing each other.
TEST_F(HandOffRule, AnEncoderThatKeepsUpOnTheMeanEncodesEveryPicture) {
    // The twelve times add up to 167 ms, a mean of about 13.9 against a period of 16.7, and the
    // 240 pictures run through them twenty times. The 45 and the 30 each last longer than one
    // period.
    const auto outcome = run({12, 12, 45, 4, 4, 12, 30, 6, 10, 12, 12, 8}, 240);
    EXPECT_EQ(outcome.skipped, 0u);
    ASSERT_EQ(outcome.encoded.size(), 240u);
    for (std::size_t index = 0; index < outcome.encoded.size(); ++index)
        EXPECT_EQ(outcome.encoded[index], static_cast<int>(index % 256)) << index;
    EXPECT_EQ(outcome.most_waiting, 1u);
}

// An encoder slower than the rate for good: the newest picture still wins, only one ever waits,
// and the pictures it encodes keep their order.
TEST_F(HandOffRule, AnEncoderThatIsReallyBehindGetsTheNewestPicture) {
    // 25 ms against a period of 16.7: in the four seconds of the source the encoder gets through
    // about 160 pictures, so many of the 240 have to give way.
    const auto outcome = run({25}, 240);
    EXPECT_GT(outcome.skipped, 0u);
    // No picture may vanish uncounted: each is either encoded or skipped.
    EXPECT_EQ(outcome.encoded.size() + outcome.skipped, 240u);
    EXPECT_LT(outcome.encoded.size(), 240u);
    EXPECT_EQ(outcome.most_waiting, 1u);
    for (std::size_t index = 1; index < outcome.encoded.size(); ++index) {
        const int step = (outcome.encoded[index] - outcome.encoded[index - 1] + 256) % 256;
        EXPECT_GE(step, 1) << index;
    }
}

}  // namespace
}  // namespace corvane::host

// The thread "corvane-decoder" with the system's decoder on real streams: results in order on
// the thread, the HDR-output flag read before each frame, and how the thread ends.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "corvane/base/thread_name.hpp"
#include "media/decoder_thread.hpp"

#include "test_streams.hpp"

namespace corvane::client {
namespace {

using test::SampleFormat;
using test::X265Stream;
using testing::encode;
using testing::expect_quadrants;
using testing::kSomeColours;
using testing::quadrant_pictures;

// A result to keep and look at: a picture's bytes go back to the decoder's pool when it goes, so
// the test keeps copies.
DecoderResult copy_of(const DecoderResult& result) {
    const auto* picture = std::get_if<DecodedPicture>(&result);
    if (!picture) return std::get<std::string>(result);
    DecodedPicture copy;
    copy.rgba = PictureBuffer(picture->rgba.size());
    std::copy(picture->rgba.begin(), picture->rgba.end(), copy.rgba.begin());
    copy.p010 = picture->p010;
    copy.width = picture->width;
    copy.height = picture->height;
    copy.capture_time = picture->capture_time;
    copy.decode_ms = picture->decode_ms;
    copy.decode_cpu_ms = picture->decode_cpu_ms;
    copy.hdr = picture->hdr;
    return copy;
}

std::vector<DecoderResult> copies_of(const std::vector<DecoderResult>& results) {
    std::vector<DecoderResult> copies;
    for (const auto& result : results) copies.push_back(copy_of(result));
    return copies;
}

// Results as the window would receive them, from the decoder thread.
class Inbox {
public:
    PictureCallback callback() {
        return [this](DecoderResult result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            threads_.push_back(current_thread_name());
            arrived_.notify_all();
        };
    }

    // Waits until `count` results have come (the test's own time limit ends a hang).
    std::vector<DecoderResult> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return results_.size() >= count; });
        return copies_of(results_);
    }

    std::vector<DecoderResult> results() const {
        std::lock_guard lock(mutex_);
        return copies_of(results_);
    }

    std::vector<std::string> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<DecoderResult> results_;
    std::vector<std::string> threads_;
};

const DecodedPicture& picture_of(const DecoderResult& result) {
    static const DecodedPicture none{};
    const auto* picture = std::get_if<DecodedPicture>(&result);
    EXPECT_NE(picture, nullptr) << std::get<std::string>(result);
    return picture ? *picture : none;
}

class DecoderThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_QUIET);
        frames_ = encode(X265Stream{.width = 160, .height = 96, .lossless = true},
                         quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 6));
    }

    static std::vector<protocol::VideoFrame> frames_;
};

std::vector<protocol::VideoFrame> DecoderThread::frames_;

TEST_F(DecoderThread, HandsOverEveryResultInOrderOnItsOwnThread) {
    ASSERT_EQ(frames_.size(), 6u);
    Inbox inbox;
    {
        DecoderHandle decoder = spawn_decoder(inbox.callback());
        decoder.submit_frame(frames_[1]);  // before any keyframe
        for (const auto& frame : frames_) decoder.submit_frame(frame);
        inbox.wait_for(7);
    }
    const auto results = inbox.results();
    ASSERT_EQ(results.size(), 7u);
    ASSERT_TRUE(std::holds_alternative<std::string>(results[0]));
    EXPECT_EQ(std::get<std::string>(results[0]), "waiting for a keyframe");
    for (std::size_t i = 0; i < 6; ++i) {
        const DecodedPicture& picture = picture_of(results[i + 1]);
        EXPECT_EQ(picture.capture_time, test::kFirstCaptureTime + i * test::kCaptureInterval);
        expect_quadrants(picture, kSomeColours, i, false);
    }
    EXPECT_EQ(inbox.threads(), std::vector<std::string>(7, "corvane-decoder"));
}

TEST_F(DecoderThread, ReadsTheHdrFlagBeforeEachFrame) {
    const std::vector<test::YuvPicture> white(4, test::flat_picture(160, 96, SampleFormat::Yuv420Ten, 573, 512, 512));
    const auto frames = encode(
        X265Stream{.width = 160, .height = 96, .format = SampleFormat::Yuv420Ten, .pq = true, .lossless = true}, white);
    ASSERT_EQ(frames.size(), 4u);
    Inbox inbox;
    DecoderHandle decoder = spawn_decoder(inbox.callback());
    decoder.submit_frame(frames[0]);
    inbox.wait_for(1);
    decoder.set_hdr_output(true);
    decoder.submit_frame(frames[1]);
    decoder.submit_frame(frames[2]);
    inbox.wait_for(3);
    decoder.set_hdr_output(false);
    decoder.submit_frame(frames[3]);
    const auto results = inbox.wait_for(4);
    for (std::size_t i = 0; i < 4; ++i) {
        const DecodedPicture& picture = picture_of(results[i]);
        EXPECT_TRUE(picture.hdr) << i;
        const bool copied = i == 1 || i == 2;
        EXPECT_EQ(picture.p010.has_value(), copied) << i;
        EXPECT_EQ(picture.rgba.empty(), copied) << i;
    }
}

TEST_F(DecoderThread, DroppingTheHandleLeavesTheQueuedFramesUndecoded) {
    ASSERT_EQ(frames_.size(), 6u);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Inbox inbox;
    bool first = true;
    auto forward = inbox.callback();
    std::optional<DecoderHandle> decoder;
    decoder.emplace(spawn_decoder([&, released](DecoderResult result) mutable {
        forward(std::move(result));
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait();
    }));
    decoder->submit_frame(frames_[0]);
    entered.get_future().wait();  // the thread holds the first picture in its hand
    for (std::size_t i = 1; i < frames_.size(); ++i) decoder->submit_frame(frames_[i]);
    decoder->request_stop();
    release.set_value();
    decoder.reset();
    EXPECT_EQ(inbox.results().size(), 1u);
}

// The handle's stop wakes a thread that waits for a frame, and the thread ends at once: the
// waking must be over before the thread's waiting runtime goes. Many rounds, since the two race.
TEST_F(DecoderThread, DroppingTheHandleOfAWaitingThreadIsSafe) {
    for (int round = 0; round < 300; ++round) {
        auto decoder = spawn_decoder([](DecoderResult) {});
        // Some rounds give the thread the time to start waiting.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 100));
    }
}

TEST_F(DecoderThread, EndsAtStopOrWhenEverySenderIsGone) {
    ASSERT_EQ(frames_.size(), 6u);
    Inbox inbox;
    {
        auto [sender, receiver] = unbounded_channel<DecoderInput>();
        sender.try_send(DecoderInput{DecoderInput::Decode{frames_[0]}});
        sender.try_send(DecoderInput{DecoderInput::Decode{frames_[1]}});
        sender.try_send(DecoderInput{DecoderInput::Stop{}});
        sender.try_send(DecoderInput{DecoderInput::Decode{frames_[2]}});
        decoder_thread(std::move(receiver), std::make_shared<DecoderFlags>(), inbox.callback(),
                       platform::enumerate_hevc_decoders);
    }
    EXPECT_EQ(inbox.results().size(), 2u);

    Inbox drained;
    {
        auto [sender, receiver] = unbounded_channel<DecoderInput>();
        for (std::size_t i = 0; i < 3; ++i) sender.try_send(DecoderInput{DecoderInput::Decode{frames_[i]}});
        { auto gone = std::move(sender); }
        decoder_thread(std::move(receiver), std::make_shared<DecoderFlags>(), drained.callback(),
                       platform::enumerate_hevc_decoders);
    }
    const auto results = drained.results();
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) expect_quadrants(picture_of(results[i]), kSomeColours, i, false);
}

// A host that sends faster than the client decodes: at most 16 frames wait; beyond that the
// handle drops frames up to the next keyframe, as a gap does, and says so for each.
TEST_F(DecoderThread, AThreadThatFallsBehindDropsFramesUpToTheNextKeyframe) {
    const auto frames = encode(X265Stream{.width = 160, .height = 96, .lossless = true, .keyframes = {21}},
                               quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 23));
    ASSERT_EQ(frames.size(), 23u);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Inbox inbox;
    bool first = true;
    auto forward = inbox.callback();
    DecoderHandle decoder = spawn_decoder([&, released](DecoderResult result) mutable {
        forward(std::move(result));
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait();
    });
    EXPECT_EQ(decoder.submit_frame(frames[0]), SubmitResult::Queued);
    entered.get_future().wait();  // the decoder is stuck on the first picture
    for (std::size_t i = 1; i <= kMaxQueuedFrames; ++i) EXPECT_EQ(decoder.submit_frame(frames[i]), SubmitResult::Queued) << i;
    EXPECT_EQ(decoder.submit_frame(frames[17]), SubmitResult::Dropped);
    release.set_value();
    inbox.wait_for(17);
    // The queue is empty again, but the frames after a dropped one cannot be decoded.
    for (std::size_t i = 18; i <= 20; ++i) EXPECT_EQ(decoder.submit_frame(frames[i]), SubmitResult::Dropped) << i;
    EXPECT_EQ(decoder.submit_frame(frames[21]), SubmitResult::Queued);
    EXPECT_EQ(decoder.submit_frame(frames[22]), SubmitResult::Queued);
    const auto results = inbox.wait_for(19);
    ASSERT_EQ(results.size(), 19u);
    std::vector<std::size_t> shown;
    for (const auto& result : results) {
        const DecodedPicture& picture = picture_of(result);
        shown.push_back((picture.capture_time - test::kFirstCaptureTime) / test::kCaptureInterval);
    }
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i <= 16; ++i) expected.push_back(i);
    expected.insert(expected.end(), {21, 22});
    EXPECT_EQ(shown, expected);
}

TEST(DecoderThreadBacklog, HoldsAtMostSixteenFramesAndSixtyFourMebibytes) {
    DecoderBacklog frames;
    for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(frames.try_add(1000)) << i;
    EXPECT_FALSE(frames.try_add(1000));
    frames.remove(1000);
    EXPECT_TRUE(frames.try_add(1000));

    constexpr std::size_t kMiB = 1024 * 1024;
    DecoderBacklog bytes;
    EXPECT_TRUE(bytes.try_add(32 * kMiB));
    EXPECT_TRUE(bytes.try_add(32 * kMiB - 1));
    EXPECT_FALSE(bytes.try_add(2));
    EXPECT_TRUE(bytes.try_add(1));
    bytes.remove(32 * kMiB);
    EXPECT_TRUE(bytes.try_add(32 * kMiB));

    // Frames handed to the thread past the handle never counted: taking them frees nothing.
    DecoderBacklog uncounted;
    uncounted.remove(5 * kMiB);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(uncounted.try_add(1)) << i;
    EXPECT_FALSE(uncounted.try_add(1));
}

}  // namespace
}  // namespace corvane::client

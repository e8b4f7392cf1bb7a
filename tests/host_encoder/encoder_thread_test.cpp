// The encoder thread with the fake asynchronous encoder: its start, its channel, pictures on the
// graphics card, and its end — both threads end once the stream lets go of the handle, even when
// the encoder would never send another event.
#include <gtest/gtest.h>

#include <thread>

#include "corvane/base/channel.hpp"
#include "corvane/protocol/hevc.hpp"
#include "encoder_test_support.hpp"
#include "linux/memory_graphics_device.hpp"
#include "support/fake_hevc_encoder.hpp"
#include "video/encoded_frame_queue.hpp"
#include "video/encoder_thread.hpp"

namespace corvane::host {
namespace {

using test::FakeEncoderSpec;

// Runs the encoder thread on fake encoders the way a stream does: pictures and bitrates go in
// through the handle's sender, encoded frames come out at a FrameRecorder's sink, and the fake's
// journal tells what the encoder saw. The thread lives as long as something holds a sender, so the
// tests put the handle in an inner block and wait for the recorder's sink to go after that block
// ends. The first tests exercise the channel and its picture counter without a thread, and the
// last one the queue that hands encoded frames to a session.
constexpr std::uint32_t kThreadTestWidth = 128;
// Both sizes are even and at least 64, as start_encoder_thread demands, yet small: an NV12 picture
// takes 128 * 72 * 3 / 2, or 13'824 bytes.
constexpr std::uint32_t kThreadTestHeight = 72;

// The tests that change the bitrate use values other than this 3'000'000, so an encoded slice
// shows whether the change arrived.
EncoderSettings settings(std::uint32_t width = kThreadTestWidth, std::uint32_t height = kThreadTestHeight) {
    return EncoderSettings{.width = width, .height = height, .fps = 60, .bitrate = 3'000'000};
}

std::shared_ptr<GpuDevice> device() {
    const platform::AdapterLuid luid{0, 4660};
    return std::make_shared<GpuDevice>(
        GpuDevice{"Radeon RX 7600", std::make_unique<platform::MemoryGraphicsDevice>(luid), luid});
}

TEST(EncoderThreadEncoderChannel, EndsWhenTheLastSenderGoesWhateverEventSendersRemain) {
    auto [sender, receiver] = encoder_channel();
    // An event sender does not keep the channel open. If it did, the event thread's own sender
    // would keep the encoder thread waiting after the stream had gone.
    const auto events = sender.event_sender();
    // A second sender, so that destroying the first one does not yet close the channel.
    auto copy = std::make_unique<EncoderSender>(sender);
    EXPECT_TRUE(events.send(EncoderMessage{EncoderMessage::NeedInput{}}));
    { const EncoderSender gone = std::move(sender); }
    // The message sent earlier is still delivered, since the copy holds the channel open.
    ASSERT_TRUE(receiver.recv());
    copy.reset();
    // With the last sender gone, recv returns nothing instead of waiting, although the event
    // sender still exists. The send below then fails too.
    EXPECT_FALSE(receiver.recv());
    EXPECT_FALSE(events.send(EncoderMessage{EncoderMessage::HaveOutput{}}));
}

TEST(EncoderThreadEncoderChannel, AFrameForAGoneEncoderIsDroppedAndNoLongerCounted) {
    auto channel = encoder_channel();
    std::atomic<std::uint64_t> in_flight{0};
    EXPECT_TRUE(send_frame(channel.first, in_flight, test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, 1), false));
    // The first picture is counted and never taken, so it stays the 1 that the later check has to
    // find unchanged.
    EXPECT_EQ(in_flight, 1u);
    { const EncoderReceiver gone = std::move(channel.second); }
    auto texture = test::nv12_texture(kThreadTestWidth, kThreadTestHeight, 0);
    CapturedFrame on_card;
    on_card.payload.picture = FramePayload::Texture{texture};
    EXPECT_FALSE(send_frame(channel.first, in_flight, std::move(on_card), true));
    // The failed send takes its own count back. Left at 2, the counter would report a picture that
    // nobody will ever take.
    EXPECT_EQ(in_flight, 1u);
    // Just the local pointer remains, so the refused picture's texture was let go at once.
    EXPECT_EQ(texture.use_count(), 1);
}

TEST(EncoderThreadEncoderChannel, AnEncoderThatFallsBehindHoldsOnlyTheNewestPicture) {
    auto [sender, receiver] = encoder_channel();
    std::atomic<std::uint64_t> in_flight{0};
    std::vector<std::shared_ptr<platform::GraphicsTexture>> textures;
    for (int index = 0; index < 600; ++index) {
        // A bitrate message in the middle must neither be displaced nor shield the picture queued
        // before it. Picture 299 is still waiting here; picture 300 displaces it and lines up
        // behind the bitrate.
        if (index == 300) sender.send(EncoderMessage{EncoderMessage::Bitrate{1'000'000}});
        textures.push_back(test::nv12_texture(kThreadTestWidth, kThreadTestHeight, static_cast<std::uint8_t>(index)));
        CapturedFrame frame;
        frame.payload.picture = FramePayload::Texture{textures.back()};
        // A keyframe asked of a picture that is displaced is asked of the one after it.
        EXPECT_TRUE(send_frame(sender, in_flight, std::move(frame), index == 10));
    }
    // 600 pictures were sent and 599 displaced, each displaced one taken off the count again.
    EXPECT_EQ(in_flight, 1u);
    // Every displaced picture was let go; only the newest is held.
    for (std::size_t index = 0; index + 1 < textures.size(); ++index) EXPECT_EQ(textures[index].use_count(), 1) << index;
    // The two holders are the vector here and the message in the queue.
    EXPECT_EQ(textures.back().use_count(), 2);

    { const EncoderSender gone = std::move(sender); }
    // The bitrate comes first because every later picture was queued behind it.
    auto bitrate = receiver.recv();
    ASSERT_TRUE(bitrate);
    EXPECT_TRUE(std::holds_alternative<EncoderMessage::Bitrate>(bitrate->kind));
    auto newest = receiver.recv();
    ASSERT_TRUE(newest);
    auto* frame = std::get_if<EncoderMessage::Frame>(&newest->kind);
    ASSERT_TRUE(frame);
    // The keyframe was asked with picture 10 and passed on from one displaced picture to the next,
    // up to picture 599.
    EXPECT_TRUE(frame->keyframe);
    EXPECT_EQ(std::get<FramePayload::Texture>(frame->frame.payload.picture).texture, textures.back());
    EXPECT_FALSE(receiver.recv());
}

TEST(EncoderThread, RefusesOddAndTinySizesBeforeStartingAnything) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        const char* message;
    };
    // Each row breaks one rule: an odd width, an even height below 64, an odd height.
    const Case cases[] = {
        {1919, 1080, "encoder size 1919x1080 must be even and at least 64"},
        {1920, 62, "encoder size 1920x62 must be even and at least 64"},
        {1920, 1081, "encoder size 1920x1081 must be even and at least 64"},
    };
    for (const auto& c : cases) {
        auto encoders = std::make_shared<test::FakeHevcEncoders>();
        const auto journal = encoders->add_software(FakeEncoderSpec{});
        const auto handle = start_encoder_thread(settings(c.width, c.height), nullptr, nullptr, encoders);
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().chain_text(), c.message);
        const std::lock_guard lock(journal->mutex);
        // No activation shows that the size is checked before any encoder is touched. That is also
        // why a null sink will do for these calls.
        EXPECT_EQ(journal->activations, 0u);
    }
    // The counterpart: an accepted size starts the thread, and dropping the handle ends it again.
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    encoders->add_software(FakeEncoderSpec{});
    test::FrameRecorder recorder;
    {
        const auto handle = start_encoder_thread(settings(1920, 1080), nullptr, recorder.sink(), encoders);
        ASSERT_TRUE(handle) << handle.error().chain_text();
    }
    EXPECT_TRUE(recorder.wait_for_sink_gone());
}

TEST(EncoderThread, ReportsTheChoiceErrorUnchanged) {
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    test::FrameRecorder recorder;
    // No encoder was added, so the choice fails. The error's chain must be that text alone, with
    // no context put in front.
    const auto handle = start_encoder_thread(settings(), nullptr, recorder.sink(), encoders);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().chain_text(),
              "no HEVC encoder is installed (libavcodec lists none for NV12 to HEVC)");
    // A failed start must not keep the sink, or its owner would wait for an encoder that never
    // ran.
    EXPECT_TRUE(recorder.wait_for_sink_gone());
}

TEST(EncoderThread, EncodesFramesAndBitratesFromTheHandle) {
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    const auto journal = encoders->add_hardware(FakeEncoderSpec{});
    test::FrameRecorder recorder;
    {
        auto handle = start_encoder_thread(settings(), nullptr, recorder.sink(), encoders);
        ASSERT_TRUE(handle) << handle.error().chain_text();
        EXPECT_EQ(handle->description, "Fake HEVC Encoder (cbr)");
        EXPECT_TRUE(handle->hardware);
        // No device was given, so pictures travel through memory even though the encoder is a
        // hardware one.
        EXPECT_FALSE(handle->gpu_frames);
        EXPECT_TRUE(send_frame(handle->sender, *handle->in_flight, test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, 1), true));
        // Waiting keeps the second picture from displacing the first, which would leave one
        // encoded frame instead of two.
        ASSERT_TRUE(recorder.wait_for_frames(1));
        // Sent on the same channel ahead of the second picture, so that picture is already encoded
        // at the new rate.
        EXPECT_TRUE(handle->sender.send(EncoderMessage{EncoderMessage::Bitrate{1'500'000}}));
        EXPECT_TRUE(send_frame(handle->sender, *handle->in_flight, test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, 2), false));
        ASSERT_TRUE(recorder.wait_for_frames(2));
        EXPECT_EQ(handle->counters->frames_fed, 2u);
        EXPECT_EQ(handle->counters->frames_out, 2u);
        // A picture leaves the count when the thread takes it, so after two encoded frames nothing
        // is left waiting.
        EXPECT_EQ(*handle->in_flight, 0u);
    }
    ASSERT_TRUE(recorder.wait_for_sink_gone());
    {
        const std::lock_guard lock(journal->mutex);
        EXPECT_EQ(journal->feeding_thread, "corvane-encoder");
        EXPECT_EQ(journal->events_thread, "corvane-encoder-events");
    }
    const auto frames = recorder.frames();
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[1].keyframe);
    const auto annexb = protocol::frame_to_annexb({}, frames[1].payload);
    ASSERT_TRUE(annexb);
    const auto units = protocol::split_annexb(*annexb);
    // A frame that is not a keyframe holds its slice alone, without parameter sets.
    ASSERT_EQ(units.size(), 1u);
    const auto slice = test::read_fake_slice(units[0]);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->bitrate, 1'500'000u);
}

// The fault this guards against: an asynchronous encoder given no more pictures sends no more
// events, so its event thread waits for ever, and the encoder thread waits for that one.
TEST(EncoderThread, DroppingTheHandleEndsBothThreadsOfAnAsynchronousEncoder) {
    // With 0 pictures the encoder has never been fed; with 3 it is back at waiting after real
    // work. The threads must end from both states.
    for (const int pictures : {0, 3}) {
        auto encoders = std::make_shared<test::FakeHevcEncoders>();
        const auto journal = encoders->add_hardware(FakeEncoderSpec{});
        test::FrameRecorder recorder;
        {
            auto handle = start_encoder_thread(settings(), nullptr, recorder.sink(), encoders);
            ASSERT_TRUE(handle) << handle.error().chain_text();
            for (int picture = 0; picture < pictures; ++picture) {
                send_frame(handle->sender, *handle->in_flight,
                           test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, static_cast<std::uint8_t>(picture)), false);
                // One picture at a time, since a picture sent too early would displace the one
                // still queued and the count would never be reached.
                ASSERT_TRUE(recorder.wait_for_frames(static_cast<std::size_t>(picture) + 1));
            }
            // The encoder has asked for the next picture and waits for it: no event will come.
        }
        // The encoder thread drops the sink only after it has joined the event thread.
        ASSERT_TRUE(recorder.wait_for_sink_gone()) << pictures << " pictures";
        // Waits for both marks instead of reading them once, so the result does not depend on
        // which side finishes first.
        EXPECT_TRUE(journal->wait_for([](const test::FakeEncoderJournal& seen) {
            return seen.transform_shut_down && seen.events_released;
        }));
        const std::lock_guard lock(journal->mutex);
        using platform::TransformMessage;
        const auto& messages = journal->messages;
        // Guards the index below: with fewer than two messages, size() - 2 would wrap around to a
        // huge number.
        ASSERT_GE(messages.size(), 2u);
        // The end of the stream is announced first and the flush comes last, which drops whatever
        // the encoder still holds.
        EXPECT_EQ(messages[messages.size() - 2], TransformMessage::NotifyEndOfStream);
        EXPECT_EQ(messages.back(), TransformMessage::CommandFlush);
    }
}

TEST(EncoderThread, PicturesOnTheGraphicsCardAreHandedOverAndLetGo) {
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    const auto journal = encoders->add_adapter(FakeEncoderSpec{});
    test::FrameRecorder recorder;
    // The fill byte is the evidence: the fake's slice reports the first byte it read, so "5a"
    // proves that this texture reached the encoder.
    auto texture = test::nv12_texture(kThreadTestWidth, kThreadTestHeight, 0x5a);
    {
        auto handle = start_encoder_thread(settings(), device(), recorder.sink(), encoders);
        ASSERT_TRUE(handle) << handle.error().chain_text();
        EXPECT_TRUE(handle->gpu_frames);
        EXPECT_EQ(handle->description, "Fake HEVC Encoder (cbr, frames on the graphics card)");
        CapturedFrame on_card;
        on_card.payload.picture = FramePayload::Texture{texture};
        send_frame(handle->sender, *handle->in_flight, std::move(on_card), true);
        ASSERT_TRUE(recorder.wait_for_frames(1));
    }
    // The holders of the texture can be counted once the thread is done, not while it may still be
    // using the picture.
    ASSERT_TRUE(recorder.wait_for_sink_gone());
    const auto annexb = protocol::frame_to_annexb({}, recorder.frames()[0].payload);
    // A keyframe may carry parameter sets ahead of its slice, so the last unit is the one to read.
    const auto slice = test::read_fake_slice(protocol::split_annexb(*annexb).back());
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->first_byte, "5a");
    // The capture may write the texture again: nobody else holds it.
    EXPECT_EQ(texture.use_count(), 1);
}

TEST(EncoderThread, ARefusedPictureOnTheGraphicsCardMarksThatPathFailed) {
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    // The fake sets up normally and refuses pictures later, so the failure shows in the counters
    // and not in the start.
    encoders->add_adapter(FakeEncoderSpec{.input_refused = true});
    test::FrameRecorder recorder;
    {
        auto handle = start_encoder_thread(settings(), device(), recorder.sink(), encoders);
        ASSERT_TRUE(handle);
        auto texture = test::nv12_texture(kThreadTestWidth, kThreadTestHeight, 0);
        CapturedFrame on_card;
        on_card.payload.picture = FramePayload::Texture{texture};
        send_frame(handle->sender, *handle->in_flight, std::move(on_card), true);
        // The picture is taken (in_flight back at 0) before the encoder refuses it.
        while (!handle->counters->gpu_frames_failed) std::this_thread::yield();
        // A refused picture does not count as fed.
        EXPECT_EQ(handle->counters->frames_fed, 0u);
    }
    // The thread still ends in the usual way after the refusal.
    EXPECT_TRUE(recorder.wait_for_sink_gone());
}

TEST(EncoderThread, TheStreamsGatedSinkFeedsItAndKeepsItRunning) {
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    encoders->add_software(FakeEncoderSpec{.asynchronous = false});
    test::FrameRecorder recorder;
    // Declared outside the block so that it outlives the handle and becomes the one thing keeping
    // the encoder running.
    FrameSink sink;
    {
        auto handle = start_encoder_thread(settings(), nullptr, recorder.sink(), encoders);
        ASSERT_TRUE(handle);
        sink = frame_sink_gated(std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false),
                                encoder_frame_sender(*handle));
    }
    // The handle is gone; the sink still reaches the encoder.
    sink(test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, 1));
    ASSERT_TRUE(recorder.wait_for_frames(1));
    sink(test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, 2));
    ASSERT_TRUE(recorder.wait_for_frames(2));
    // Releases the last sender. That closes the channel, and the encoder thread ends.
    sink = nullptr;
    ASSERT_TRUE(recorder.wait_for_sink_gone());
    // Nobody asked for a keyframe here: the sink itself asks for one with the first picture, so a
    // decoder has a place to begin.
    EXPECT_TRUE(recorder.frames()[0].keyframe);
    EXPECT_FALSE(recorder.frames()[1].keyframe);
}

TEST(EncoderThread, AToolsSinkAsksForAKeyframeFirstOnlyAndClosingWaitsForTheThread) {
    auto encoders = std::make_shared<test::FakeHevcEncoders>();
    encoders->add_software(FakeEncoderSpec{.asynchronous = false});
    test::FrameRecorder recorder;
    auto handle = start_encoder_thread(settings(), nullptr, recorder.sink(), encoders);
    ASSERT_TRUE(handle);
    FrameSink sink = frame_sink(encoder_frame_sender(*handle));
    for (std::uint64_t picture = 1; picture <= 3; ++picture) {
        sink(test::memory_frame(kThreadTestWidth, kThreadTestHeight, false, picture));
        ASSERT_TRUE(recorder.wait_for_frames(picture));
    }
    // The sink has to go before the encoder is closed. It holds a sender, and close_encoder waits
    // for a thread that runs until the last sender is gone.
    sink = nullptr;
    // Takes the handle over, so its sender goes as well before the thread is joined.
    close_encoder(std::move(*handle));
    // Joined: the thread has let go of the sink before close_encoder returned.
    EXPECT_TRUE(recorder.wait_for_sink_gone(std::chrono::seconds(0)));
    const auto frames = recorder.frames();
    // Stops the test before the indexing below if a frame is missing.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[1].keyframe);
    EXPECT_FALSE(frames[2].keyframe);
}

TEST(EncoderThreadSessionFrameQueue, StampsTheGenerationOfTheMomentAndDropsFramesForAClosedQueue) {
    auto [queue, frames] = unbounded_channel<SessionFrame>();
    // The generation is shared and read when a frame is forwarded, so a store between two frames
    // affects the second one alone.
    SessionFrameSink sink{queue, std::make_shared<std::atomic<std::uint64_t>>(0)};
    forward_encoded_frame(sink, EncodedFrame{.capture_time_us = 1});
    sink.generation->store(7);
    forward_encoded_frame(sink, EncodedFrame{.capture_time_us = 2});
    auto first = frames.try_recv();
    auto second = frames.try_recv();
    ASSERT_TRUE(first && second);
    // Still 0, although the generation was already 7 when this frame was received: the stamp is
    // set on forwarding, not on receiving.
    EXPECT_EQ(first->first, 0u);
    EXPECT_EQ(first->second.capture_time_us, 1u);
    EXPECT_EQ(second->first, 7u);
    frames.close();
    // Forwarding to a closed queue drops the frame quietly, so an encoder that outlives its
    // session needs no special handling.
    forward_encoded_frame(sink, EncodedFrame{.capture_time_us = 3});
    EXPECT_FALSE(frames.try_recv());
}

}  // namespace
}  // namespace corvane::host

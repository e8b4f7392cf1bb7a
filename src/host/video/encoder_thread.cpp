/*
 * Runs an encoder on its own thread and gives the caller a handle to it. The start checks the
 * size, builds the channel, counters and promises, moves the thread's share into it and blocks
 * until the thread reports whether an encoder was set up. After a good report the thread runs the
 * encode loop on the channel's receiver. The handle's sender and its copies hold that channel
 * open, so dropping them is what ends it.
 */
#include "video/encoder_thread.hpp"

#include <system_error>
#include <utility>

#include "corvane/base/thread_name.hpp"
#include "video/encode_loop.hpp"
#include "video/encoder_choice.hpp"

namespace corvane::host {

EncoderHandle::EncoderHandle(EncoderSender sender, std::string description,
                             std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                             std::shared_ptr<EncoderCounters> counters, std::thread thread,
                             std::shared_future<void> ended, bool hardware, bool gpu_frames)
    : sender(std::move(sender)),
      description(std::move(description)),
      in_flight(std::move(in_flight)),
      counters(std::move(counters)),
      thread(std::move(thread)),
      ended(std::move(ended)),
      hardware(hardware),
      gpu_frames(gpu_frames) {}

// Destroying a joinable std::thread terminates the process, so a handle dropped without
// close_encoder leaves its thread to run on; the thread has its own shared references to the
// counters and `in_flight`.
EncoderHandle::~EncoderHandle() {
    if (thread.joinable()) thread.detach();
}

FrameSender encoder_frame_sender(const EncoderHandle& handle) {
    // The copied sender keeps the channel open for as long as the returned function lives, even
    // after the handle is gone. A frame the encoder thread can no longer take is dropped without
    // notice.
    return [sender = handle.sender, in_flight = handle.in_flight](CapturedFrame frame, bool keyframe) {
        send_frame(sender, *in_flight, std::move(frame), keyframe);
    };
}

void close_encoder(EncoderHandle handle) {
    // Taken out first, or the handle's destructor would detach it and leave nothing to join.
    std::thread thread = std::move(handle.thread);
    {
        // Destroys the handle's sender before the join: the receiver waits for more while a sender
        // exists, so the join could block forever. Copies held by frame senders have the same
        // effect until they are gone.
        const EncoderHandle gone(std::move(handle));
    }
    if (thread.joinable()) thread.join();
}

void encoder_thread_body(EncoderThreadStart start) {
    // Told last, once the encoder below is gone, whatever way the body leaves.
    struct TellEnded {
        std::promise<void>& ended;
        ~TellEnded() { ended.set_value(); }
    } tell_ended{start.ended};
    auto encoder = choose_encoder(*start.encoders, start.settings, std::move(start.device), start.events,
                                  start.counters);
    if (!encoder) {
        start.report.set_value(fail(std::move(encoder.error())));
        return;
    }
    start.report.set_value(EncoderReport{.description = encoder->description,
                                         .hardware = encoder->hardware,
                                         .gpu_frames = encoder->device_manager != nullptr});
    encode_loop(*encoder, std::move(start.receiver), *start.in_flight, std::move(start.sink), start.end);
}

Result<EncoderHandle> start_encoder_thread(const EncoderSettings& settings, std::shared_ptr<GpuDevice> device,
                                           EncodedFrameSink sink, std::shared_ptr<platform::HevcEncoders> encoders,
                                           EncoderEnd end) {
    if (settings.width % 2 != 0 || settings.height % 2 != 0 || settings.width < 64 || settings.height < 64) {
        return fail("encoder size {}x{} must be even and at least 64", settings.width, settings.height);
    }
    auto [sender, receiver] = encoder_channel();
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto counters = std::make_shared<EncoderCounters>();
    std::promise<Result<EncoderReport>> report;
    auto reported = report.get_future();
    std::promise<void> ended;
    std::shared_future<void> thread_ended = ended.get_future().share();
    EncoderThreadStart start{.encoders = std::move(encoders),
                             .receiver = std::move(receiver),
                             .events = sender.event_sender(),
                             .report = std::move(report),
                             .counters = counters,
                             .in_flight = in_flight,
                             .sink = std::move(sink),
                             .device = std::move(device),
                             .settings = settings,
                             .end = end,
                             .ended = std::move(ended)};
    std::thread thread;
    try {
        thread = start_thread("corvane-encoder", [start = std::move(start)]() mutable {
            encoder_thread_body(std::move(start));
        });
    } catch (const std::system_error& failure) {
        return fail(Error("could not start the encoder thread", {failure.what()}));
    }

    Result<EncoderReport> outcome = fail("the encoder thread ended early");
    try {
        // Waits until the encoder is set up or has failed. If the promise is destroyed unset, get
        // throws and the error preset above stays.
        outcome = reported.get();
    } catch (const std::future_error&) {
    }
    if (!outcome) {
        // The body returns on its own after reporting a failure; detaching avoids destroying a
        // joinable std::thread without waiting for it.
        thread.detach();
        return fail(std::move(outcome.error()));
    }
    return EncoderHandle(std::move(sender), std::move(outcome->description), std::move(in_flight),
                         std::move(counters), std::move(thread), std::move(thread_ended), outcome->hardware,
                         outcome->gpu_frames);
}

Result<EncoderHandle> spawn_encoder_thread(const EncoderSettings& settings, std::shared_ptr<GpuDevice> device,
                                           Sender<SessionFrame> frame_queue,
                                           std::shared_ptr<std::atomic<std::uint64_t>> generation) {
    // `generation` is shared with the stream build, so a number stored after the encoder started
    // still reaches later frames.
    EncodedFrameSink sink = [state = SessionFrameSink{std::move(frame_queue), std::move(generation)}](
                                EncodedFrame frame) mutable { forward_encoded_frame(state, std::move(frame)); };
    return start_encoder_thread(settings, std::move(device), std::move(sink), platform::system_hevc_encoders());
}

// With no device, choose_encoder goes straight to the memory encoders.
Result<EncoderHandle> spawn_test_encoder_thread(const EncoderSettings& settings, EncodedFrameSink sink) {
    return start_encoder_thread(settings, nullptr, std::move(sink), platform::system_hevc_encoders(), EncoderEnd::Drain);
}

Result<EncoderHandle> spawn_capture_test_encoder_thread(const EncoderSettings& settings, EncodedFrameSink sink) {
    return start_encoder_thread(settings, nullptr, std::move(sink), platform::system_hevc_encoders(), EncoderEnd::Drain);
}

}  // namespace corvane::host

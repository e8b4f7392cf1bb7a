#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "video/device_cache.hpp"
#include "video/encoded_frame.hpp"
#include "video/encode_loop.hpp"
#include "video/encoded_frame_queue.hpp"
#include "video/encoder_channel.hpp"
#include "video/encoder_counters.hpp"
#include "video/encoder_settings.hpp"
#include "video/frame_sink.hpp"

// Every stream has one encoder thread, "corvane-encoder". Its starter returns once the thread has
// chosen and set up an encoder, with the handle through which the capture sends pictures and the
// session new bitrates; the thread passes every encoded frame to the stream's sink.
namespace corvane::host {

struct EncoderHandle {
    EncoderHandle(EncoderSender sender, std::string description, std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                  std::shared_ptr<EncoderCounters> counters, std::thread thread, std::shared_future<void> ended,
                  bool hardware, bool gpu_frames);
    EncoderHandle(EncoderHandle&&) noexcept = default;
    EncoderHandle& operator=(EncoderHandle&&) = delete;
    // Leaves the thread running: it ends once every sender is gone.
    ~EncoderHandle();

    // When it and every copy of it are gone, the thread ends.
    EncoderSender sender;
    std::string description;
    // Pictures sent and not yet taken by the encoder thread.
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
    std::shared_ptr<EncoderCounters> counters;
    // "corvane-encoder", never joined.
    std::thread thread;
    // Ready once the thread has let go of its encoder (a software one is then kept for the next
    // stream) and is about to end.
    std::shared_future<void> ended;
    bool hardware = false;
    // The encoder takes pictures on the graphics card.
    bool gpu_frames = false;
};

// How a stream's frame sink hands pictures to this encoder: `send_frame` on a sender of its own,
// which keeps the encoder running as long as the sink lives.
FrameSender encoder_frame_sender(const EncoderHandle& handle);

// Closes the encoder: lets go of the handle's sender and waits for the thread, which ends once no
// other sender is left either. Pictures still inside the encoder are not delivered.
void close_encoder(EncoderHandle handle);

// What the encoder thread reports once it has an encoder.
struct EncoderReport {
    std::string description;
    bool hardware = false;
    bool gpu_frames = false;
};

// Everything the encoder thread starts with.
struct EncoderThreadStart {
    std::shared_ptr<platform::HevcEncoders> encoders;
    EncoderReceiver receiver;
    // Does not keep the channel open: the thread must not keep itself alive.
    EncoderEventSender events;
    std::promise<Result<EncoderReport>> report;
    std::shared_ptr<EncoderCounters> counters;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
    EncodedFrameSink sink;
    std::shared_ptr<GpuDevice> device;
    EncoderSettings settings;
    EncoderEnd end = EncoderEnd::Discard;
    std::promise<void> ended;
};

// The thread's function: chooses an encoder, reports, and runs the encode loop.
void encoder_thread_body(EncoderThreadStart start);

// Starts an encoder thread on these encoders and waits for its report. Pictures whose size is
// odd or below 64 are refused before anything starts.
Result<EncoderHandle> start_encoder_thread(const EncoderSettings& settings, std::shared_ptr<GpuDevice> device,
                                           EncodedFrameSink sink, std::shared_ptr<platform::HevcEncoders> encoders,
                                           EncoderEnd end = EncoderEnd::Discard);

// A stream's encoder: each encoded frame goes to the session's frame queue with the stream's
// generation.
Result<EncoderHandle> spawn_encoder_thread(const EncoderSettings& settings, std::shared_ptr<GpuDevice> device,
                                           Sender<SessionFrame> frame_queue,
                                           std::shared_ptr<std::atomic<std::uint64_t>> generation);

// The `encode-test` command's encoder, with the command's sink; what the encoder still holds at
// its close reaches the sink too.
Result<EncoderHandle> spawn_test_encoder_thread(const EncoderSettings& settings, EncodedFrameSink sink);

// The `capture-test` command's encoder, with the command's sink, drained at its close as well.
Result<EncoderHandle> spawn_capture_test_encoder_thread(const EncoderSettings& settings, EncodedFrameSink sink);

}  // namespace corvane::host

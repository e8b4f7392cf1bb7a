#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "video/capture_handle.hpp"
#include "video/device_cache.hpp"
#include "video/encoder_counters.hpp"
#include "video/encoder_settings.hpp"
#include "video/frame_sink.hpp"

// A session's running stream (a frame source feeding one encoder thread) and the encoder the
// pipeline keeps aside between builds, as the session's parts see them.
namespace corvane::host {

// What the session's parts use of a stream's encoder thread. The stream build wraps the encoder
// thread's handle in it; the thread lives as long as some holder keeps a reference.
class StreamEncoder {
public:
    virtual ~StreamEncoder() = default;

    // Queues a new mean bitrate for the encoder thread; false when the thread is gone.
    virtual bool send_bitrate(std::uint32_t bits_per_second) = 0;
    virtual const EncoderCounters& counters() const = 0;
    // The encoder takes its pictures on the graphics card.
    virtual bool gpu_frames() const = 0;
    // A hardware transform rather than a software one.
    virtual bool hardware() const = 0;
    // The encoder's name, for log lines.
    virtual std::string description() const = 0;
    // How a frame source hands this encoder its pictures; while the sender lives, the encoder
    // does. An encoder that no frame source can feed takes nothing.
    virtual FrameSender frame_sender() const {
        return [](CapturedFrame, bool) {};
    }
    // The count of pictures sent and not yet taken by the encoder, which paces a capture; none
    // when the encoder keeps none.
    virtual std::shared_ptr<const std::atomic<std::uint64_t>> pictures_waiting() const { return nullptr; }
    // The encoder's counts and timing, for a capture that makes each picture when the encoder is
    // about to take it; none when the encoder keeps none.
    virtual std::shared_ptr<const EncoderCounters> shared_counters() const { return nullptr; }
    // Ready once the encoder has ended, after its last holder let go; none when it has nothing
    // to wait for.
    virtual std::shared_future<void> ended() const { return {}; }
};

// Frames through memory always work; frames on the graphics card have failed when the encoder
// says so, or when 121 or more went in and nothing came out.
inline bool encoder_healthy(const StreamEncoder& encoder) {
    if (!encoder.gpu_frames()) return true;
    const EncoderCounters& counters = encoder.counters();
    if (counters.gpu_frames_failed.load()) return false;
    return !(counters.frames_fed.load() >= 121 && counters.frames_out.load() == 0);
}

// The stream that runs now: the session keeps it under its lock. Dropping it stops the capture
// thread and waits for it, then lets go of the encoder, the generation cell and the device.
struct RunningStream {
    // The device the encoder takes frames on; none when frames go through memory.
    std::shared_ptr<GpuDevice> encoder_device{};
    // The streamed display's rectangle and scale when the stream was built.
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    double display_scale = 1.0;
    std::shared_ptr<StreamEncoder> encoder{};
    // The stream build's number that the encoder's sink stamps on every frame.
    std::shared_ptr<std::atomic<std::uint64_t>> generation{};
    // Frames go to the encoder once the stream is committed.
    std::shared_ptr<std::atomic<bool>> video_on{};
    // Declared after the encoder so that it is destroyed first: the capture thread has stopped
    // before the encoder reference goes.
    CaptureHandle capture;
    std::uint32_t display_id = 0;  // 0 while the stream shows the test pattern
    // As the encoder was made; its frame rate may differ from the stream's by at most 5 %.
    EncoderSettings settings{};
};

// An encoder the pipeline keeps for reuse, with the client's choices in force when it was put
// aside: it is kept only while they stay as they were.
struct PutAsideEncoder {
    std::optional<double> scale_choice{};
    std::optional<std::uint32_t> fps_choice{};
    std::int64_t viewport_width = 0;  // 0 and 0 without a viewport
    std::int64_t viewport_height = 0;
    bool data_saver = false;
    bool hdr_wanted = false;
    std::shared_ptr<StreamEncoder> encoder{};
    std::shared_ptr<std::atomic<std::uint64_t>> generation{};
    std::shared_ptr<GpuDevice> device{};  // none for an encoder fed through memory
    EncoderSettings settings{};
};

}  // namespace corvane::host

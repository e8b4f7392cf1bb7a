#pragma once

#include <memory>

#include "session/running_stream.hpp"
#include "video/encoder_thread.hpp"

// A stream's encoder as the session holds it: the encoder thread's handle behind the session's
// view of an encoder. The thread ends once the last holder (stream, put-aside slot, a frame
// source's sender) lets go.
namespace corvane::host {

class ThreadStreamEncoder final : public StreamEncoder {
public:
    explicit ThreadStreamEncoder(EncoderHandle handle) : handle_(std::move(handle)) {}

    bool send_bitrate(std::uint32_t bits_per_second) override;
    const EncoderCounters& counters() const override { return *handle_.counters; }
    bool gpu_frames() const override { return handle_.gpu_frames; }
    bool hardware() const override { return handle_.hardware; }
    std::string description() const override { return handle_.description; }
    FrameSender frame_sender() const override { return encoder_frame_sender(handle_); }
    std::shared_ptr<const std::atomic<std::uint64_t>> pictures_waiting() const override { return handle_.in_flight; }
    std::shared_ptr<const EncoderCounters> shared_counters() const override { return handle_.counters; }
    std::shared_future<void> ended() const override { return handle_.ended; }

private:
    EncoderHandle handle_;
};

}  // namespace corvane::host

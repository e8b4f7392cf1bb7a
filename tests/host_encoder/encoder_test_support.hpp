#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "linux/memory_texture.hpp"
#include "video/captured_frame.hpp"
#include "video/encoded_frame.hpp"
#include "video/encoder_settings.hpp"

// Pictures, textures and sinks shared by the encoder tests.
namespace corvane::test {

// A picture in memory of the stream's layout, every byte `value`.
inline host::CapturedFrame memory_frame(std::uint32_t width, std::uint32_t height, bool hdr, std::uint8_t value) {
    host::CapturedFrame frame;
    frame.payload.picture = host::FramePayload::Memory{
        std::vector<std::uint8_t>(host::frame_bytes(width, height, host::frame_format(hdr)), value)};
    frame.made_at = std::chrono::steady_clock::now();
    return frame;
}

// An NV12 texture of the simulated graphics devices, every byte `value`.
inline std::shared_ptr<platform::MemoryTexture> nv12_texture(std::uint32_t width, std::uint32_t height,
                                                             std::uint8_t value) {
    auto texture =
        std::make_shared<platform::MemoryTexture>(platform::TextureDescription{width, height, platform::TextureFormat::Nv12});
    std::fill(texture->bytes().begin(), texture->bytes().end(), value);
    return texture;
}

// Keeps every encoded frame; says when its sink, and with it the encoder thread's hold on it, is
// gone.
class FrameRecorder {
public:
    // A sink that records here. Each recorder makes one.
    host::EncodedFrameSink sink() {
        return [this, guard = std::make_shared<Guard>(this)](host::EncodedFrame frame) {
            {
                const std::lock_guard lock(mutex_);
                frames_.push_back(std::move(frame));
            }
            condition_.notify_all();
        };
    }

    bool wait_for_frames(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }

    // True once the sink was destroyed, within the limit.
    bool wait_for_sink_gone(std::chrono::seconds limit = std::chrono::seconds(30)) {
        return gone_future_.wait_for(limit) == std::future_status::ready;
    }

    std::vector<host::EncodedFrame> frames() const {
        const std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    struct Guard {
        explicit Guard(FrameRecorder* owner) : owner(owner) {}
        ~Guard() { owner->gone_.set_value(); }
        FrameRecorder* owner;
    };

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<host::EncodedFrame> frames_;
    std::promise<void> gone_;
    std::future<void> gone_future_ = gone_.get_future();
};

}  // namespace corvane::test

#pragma once

#include <memory>
#include <thread>

#include "corvane/platform/graphics_device.hpp"
#include "session/running_stream.hpp"
#include "video/capture_handle.hpp"
#include "video/capture_shared.hpp"

// A running stream without threads, and a graphics device a test removes, for the session's
// parts that look at the stream, its encoder and its devices.
namespace corvane::host::testing {

class RemovableDevice final : public platform::GraphicsDevice {
public:
    Status removed_reason() const override {
        if (removed) return fail("the adapter was removed");
        return {};
    }
    Status protect_for_threads() override { return {}; }
    Result<std::shared_ptr<platform::GraphicsTexture>> create_texture(const platform::TextureDescription&) override {
        return fail("no textures here");
    }
    Status copy_texture(platform::GraphicsTexture&, const platform::GraphicsTexture&) override {
        return fail("no textures here");
    }
    Result<std::unique_ptr<platform::VideoProcessor>> create_video_processor(
        const platform::VideoProcessorContent&) override {
        return fail("no video processor here");
    }

    bool removed = false;
};

// A device of the session's cache over a removable device; `device` points at it.
inline std::shared_ptr<GpuDevice> removable_gpu_device(RemovableDevice*& device) {
    auto owned = std::make_unique<RemovableDevice>();
    device = owned.get();
    auto shared = std::make_shared<GpuDevice>();
    shared->adapter_name = "test adapter";
    shared->device = std::move(owned);
    return shared;
}

// A stream whose capture runs no thread; its shared cells are the test's to set.
inline std::unique_ptr<RunningStream> idle_stream(std::shared_ptr<StreamEncoder> encoder,
                                                  std::shared_ptr<GpuDevice> device = nullptr) {
    return std::unique_ptr<RunningStream>(new RunningStream{
        .encoder_device = std::move(device),
        .encoder = std::move(encoder),
        .capture = CaptureHandle(std::make_shared<CaptureShared>(), "display", std::thread()),
        .display_id = 1,
    });
}

}  // namespace corvane::host::testing

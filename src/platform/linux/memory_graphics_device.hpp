#pragma once

#include <mutex>
#include <optional>

#include "corvane/platform/graphics_device.hpp"

namespace corvane::platform {

// The Linux stand-in for a Direct3D device: it holds its pictures in memory, so it never fails
// on its own; a driver reset or an unplugged adapter is told to it with `set_removed`, after
// which every call on it, and on its video processors, fails with that reason.
class MemoryGraphicsDevice final : public GraphicsDevice {
public:
    explicit MemoryGraphicsDevice(AdapterLuid adapter_luid) : adapter_luid_(adapter_luid) {}

    Status removed_reason() const override;
    Status protect_for_threads() override;
    Result<std::shared_ptr<GraphicsTexture>> create_texture(const TextureDescription& description) override;
    Status copy_texture(GraphicsTexture& to, const GraphicsTexture& from) override;
    Result<std::unique_ptr<VideoProcessor>> create_video_processor(const VideoProcessorContent& content) override;

    // From now on the device reports `reason` as the cause of its removal.
    void set_removed(Error reason);
    AdapterLuid adapter_luid() const { return adapter_luid_; }
    bool protected_for_threads() const;

private:
    const AdapterLuid adapter_luid_;
    mutable std::mutex mutex_;  // the device is asked from the capture, encoder and pipeline threads
    std::optional<Error> removed_;
    bool protected_ = false;
};

}  // namespace corvane::platform

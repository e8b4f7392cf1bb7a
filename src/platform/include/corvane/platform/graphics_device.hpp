#pragma once

#include <memory>

#include "corvane/base/error.hpp"
#include "corvane/platform/display_system.hpp"
#include "corvane/platform/graphics_texture.hpp"
#include "corvane/platform/video_processor.hpp"

namespace corvane::platform {

// A device of one graphics adapter, as Direct3D 11 makes it (with BGRA and video support)
// together with its immediate context: what the capture copies and converts the desktop on and
// the encoder takes its frames on. Linux has no such device; there it is simulated in memory (the
// pictures it holds are bytes of the process) and learns of its removal from the layer.
class GraphicsDevice {
public:
    virtual ~GraphicsDevice() = default;

    // Success while the device works; the reason once its adapter was reset or removed, after
    // which the device is of no further use.
    virtual Status removed_reason() const = 0;
    // Makes the immediate context serialise the calls of the threads that share it.
    virtual Status protect_for_threads() = 0;

    // A new texture of that size and format (its memory zeroed on Linux).
    virtual Result<std::shared_ptr<GraphicsTexture>> create_texture(const TextureDescription& description) = 0;
    // The immediate context's copy of a whole texture into another of the same size and format.
    virtual Status copy_texture(GraphicsTexture& to, const GraphicsTexture& from) = 0;
    // A video processor on the device, for pictures of the content's sizes.
    virtual Result<std::unique_ptr<VideoProcessor>> create_video_processor(const VideoProcessorContent& content) = 0;
};

// A new device on the adapter.
Result<std::unique_ptr<GraphicsDevice>> create_graphics_device(const GraphicsAdapter& adapter);

}  // namespace corvane::platform

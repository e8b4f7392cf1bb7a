#pragma once

#include <optional>

#include "corvane/platform/graphics_device.hpp"
#include "corvane/platform/video_processor.hpp"

struct SwsContext;

namespace corvane::platform {

// The simulated devices' video processor. SDR pictures go through FFmpeg's scaler (BGRA to NV12
// in BT.709 limited range, cropped and scaled in one pass); HDR pictures through our own P010
// conversion.
class MemoryVideoProcessor final : public VideoProcessor {
public:
    MemoryVideoProcessor(const GraphicsDevice& device, const VideoProcessorContent& content)
        : device_(device), content_(content) {}
    ~MemoryVideoProcessor() override;
    MemoryVideoProcessor(const MemoryVideoProcessor&) = delete;
    MemoryVideoProcessor& operator=(const MemoryVideoProcessor&) = delete;

    void set_stream_colour_space(ColourSpace space) override { stream_ = space; }
    void set_output_colour_space(ColourSpace space) override { output_ = space; }
    void set_source_rect(std::optional<PixelRect> rect) override { rect_ = rect; }
    Status blt(const GraphicsTexture& input, GraphicsTexture& output) override;

private:
    Status to_nv12(const GraphicsTexture& input, const PixelRect& rect, GraphicsTexture& output);

    const GraphicsDevice& device_;
    const VideoProcessorContent content_;
    ColourSpace stream_ = ColourSpace::RgbFullG22P709;
    ColourSpace output_ = ColourSpace::YcbcrStudioG22P709;
    std::optional<PixelRect> rect_;
    // Made for one source rectangle's size; a crop of another size makes it anew.
    SwsContext* scaler_ = nullptr;
    std::int32_t scaler_width_ = 0;
    std::int32_t scaler_height_ = 0;
};

}  // namespace corvane::platform

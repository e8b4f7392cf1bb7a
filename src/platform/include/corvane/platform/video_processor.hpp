#pragma once

#include <cstdint>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/platform/pixel_rect.hpp"
#include "corvane/platform/graphics_texture.hpp"

// A graphics device's video processor: colour conversion, cropping and scaling of one picture
// into another in a single step, as Direct3D 11's VideoProcessorBlt does it. The capture turns the
// desktop image into the stream's NV12 or P010 picture with it.
namespace corvane::platform {

// What a processor is made for: the input picture's size, the output's, and the frame rate.
struct VideoProcessorContent {
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t frame_rate = 1;

    friend bool operator==(const VideoProcessorContent&, const VideoProcessorContent&) = default;
};

enum class ColourSpace : std::uint8_t {
    RgbFullG22P709,  // full-range RGB, sRGB's curve, BT.709 primaries: an 8-bit desktop
    RgbFullG10P709,  // full-range linear RGB, BT.709 primaries, 1.0 = 80 nits (scRGB): an FP16 desktop
    YcbcrStudioG22P709,  // BT.709 YCbCr, limited range (16-235): SDR video
    YcbcrStudioG2084P2020,  // BT.2020 YCbCr with the PQ curve, limited range: HDR10 video
};

class VideoProcessor {
public:
    virtual ~VideoProcessor() = default;

    virtual void set_stream_colour_space(ColourSpace space) = 0;
    virtual void set_output_colour_space(ColourSpace space) = 0;
    // The part of the input to take; none takes the whole input.
    virtual void set_source_rect(std::optional<PixelRect> rect) = 0;
    // Converts the source rectangle of `input` into the whole of `output`, scaled to fit.
    virtual Status blt(const GraphicsTexture& input, GraphicsTexture& output) = 0;
};

}  // namespace corvane::platform

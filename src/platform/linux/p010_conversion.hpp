#pragma once

#include "corvane/platform/graphics_texture.hpp"
#include "corvane/platform/video_processor.hpp"

// The Linux video processor's HDR output, written here because FFmpeg's scaler knows neither the
// PQ curve nor scRGB: RGB of BT.709 primaries (8-bit with sRGB's curve, or linear half floats where
// 1.0 is 80 nits) to BT.2020 YCbCr with the PQ curve (SMPTE ST 2084), limited range, 10 bits in
// P010, scaled bilinearly in linear light.
namespace corvane::platform {

// The PQ curve of a light level (0..1 of 10,000 nits) in single precision, from a table of the
// curve at 1024 points per octave, linear between them: within 10^-5 of the exact curve.
float pq_encode(float light);

// Converts `rect` of `input` (Bgra8 or Rgba16Float, the curve chosen by `stream`) into the whole of
// `output` (P010). The rectangle lies inside the input and is not empty.
void convert_to_p010(const GraphicsTexture& input, ColourSpace stream, const PixelRect& rect, GraphicsTexture& output);

}  // namespace corvane::platform

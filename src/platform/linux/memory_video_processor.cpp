#include "linux/memory_video_processor.hpp"

#include <algorithm>

#include "linux/p010_conversion.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace corvane::platform {
namespace {

// The scaler's exact rounding keeps a flat colour at the code the BT.709 formulas give; the
// chroma of each pixel pair is taken from both pixels (not from the first alone).
constexpr int kScalerFlags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;

// The rectangle within the input, or the whole input.
std::optional<SourceRect> clamped(const std::optional<SourceRect>& rect, const TextureDescription& input) {
    const auto width = static_cast<std::int32_t>(input.width);
    const auto height = static_cast<std::int32_t>(input.height);
    if (!rect) return SourceRect{0, 0, width, height};
    SourceRect inside{std::clamp(rect->left, 0, width), std::clamp(rect->top, 0, height),
                      std::clamp(rect->right, 0, width), std::clamp(rect->bottom, 0, height)};
    if (inside.right <= inside.left || inside.bottom <= inside.top) return std::nullopt;
    return inside;
}

}  // namespace

MemoryVideoProcessor::~MemoryVideoProcessor() { sws_freeContext(scaler_); }

Status MemoryVideoProcessor::blt(const GraphicsTexture& input, GraphicsTexture& output) {
    if (auto removed = device_.removed_reason(); !removed) return fail(std::move(removed.error()));
    const auto& in = input.description();
    const auto& out = output.description();
    if (in.width != content_.input_width || in.height != content_.input_height ||
        out.width != content_.output_width || out.height != content_.output_height)
        return fail("the processor was made for {}x{} to {}x{}, not {}x{} to {}x{}", content_.input_width,
                    content_.input_height, content_.output_width, content_.output_height, in.width, in.height,
                    out.width, out.height);
    const auto rect = clamped(rect_, in);
    if (!rect) return fail("the source rectangle lies outside the picture");

    const bool rgb_input = in.format == TextureFormat::Bgra8 || in.format == TextureFormat::Rgba16Float;
    const bool rgb_stream = stream_ == ColourSpace::RgbFullG22P709 || stream_ == ColourSpace::RgbFullG10P709;
    if (out.format == TextureFormat::Nv12 && in.format == TextureFormat::Bgra8 &&
        stream_ == ColourSpace::RgbFullG22P709 && output_ == ColourSpace::YcbcrStudioG22P709)
        return to_nv12(input, *rect, output);
    if (out.format == TextureFormat::P010 && rgb_input && rgb_stream && output_ == ColourSpace::YcbcrStudioG2084P2020) {
        convert_to_p010(input, stream_, *rect, output);
        return {};
    }
    return fail("no conversion from format {} to format {} in these colour spaces", static_cast<std::uint32_t>(in.format),
                static_cast<std::uint32_t>(out.format));
}

Status MemoryVideoProcessor::to_nv12(const GraphicsTexture& input, const SourceRect& rect, GraphicsTexture& output) {
    const std::int32_t width = rect.right - rect.left;
    const std::int32_t height = rect.bottom - rect.top;
    const auto& out = output.description();
    if (!scaler_ || width != scaler_width_ || height != scaler_height_) {
        sws_freeContext(scaler_);
        scaler_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, static_cast<int>(out.width),
                                 static_cast<int>(out.height), AV_PIX_FMT_NV12, kScalerFlags, nullptr, nullptr, nullptr);
        if (!scaler_) return fail("no scaler for {}x{} to {}x{}", width, height, out.width, out.height);
        scaler_width_ = width;
        scaler_height_ = height;
        // Full-range RGB in, BT.709 limited range out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    const auto in_pitch = static_cast<int>(input.row_pitch());
    const std::uint8_t* source[4] = {input.bytes().data() + std::size_t(rect.top) * input.row_pitch() +
                                          std::size_t(rect.left) * 4,
                                      nullptr, nullptr, nullptr};
    const int source_strides[4] = {in_pitch, 0, 0, 0};
    std::uint8_t* const luma = output.bytes().data();
    const auto out_pitch = static_cast<int>(output.row_pitch());
    std::uint8_t* target[4] = {luma, luma + output.row_pitch() * out.height, nullptr, nullptr};
    const int target_strides[4] = {out_pitch, out_pitch, 0, 0};
    const int lines = sws_scale(scaler_, source, source_strides, 0, height, target, target_strides);
    if (lines != static_cast<int>(out.height)) return fail("the scaler gave {} of {} lines", lines, out.height);
    return {};
}

}  // namespace corvane::platform

/*
 * Converts one picture into another of the sizes the processor was made for. blt() checks the
 * device, the sizes and the source rectangle, then picks a path by formats and colour spaces: BGRA
 * to NV12 goes through to_nv12() and FFmpeg's scaler, RGB to P010 through convert_to_p010(). The
 * scaler is kept between pictures and made anew when the cropped size changes. No lock guards it,
 * so calls on one processor must not overlap.
 */
#include "linux/memory_video_processor.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "linux/codec_pointers.hpp"
#include "linux/p010_conversion.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace corvane::platform {
namespace {

// The scaler's exact rounding keeps a flat colour at the code the BT.709 formulas give; the
// chroma of each pixel pair is taken from both pixels (not from the first alone).
constexpr int kScalerFlags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
// The scaler works on slices of the picture in this many threads, so that a 1080p picture is
// ready in a fraction of a frame's time.
constexpr unsigned kScalerThreads = 4;

// The scaler takes frames whose memory it can reference; the picture's memory belongs to its
// texture, so the reference frees nothing.
AVBufferRef* borrowed(const std::uint8_t* data, std::size_t size) {
    // The const is cast away because FFmpeg's buffer type has no read-only pointer. A null result
    // means the reference could not be allocated, which to_nv12() checks.
    return av_buffer_create(const_cast<std::uint8_t*>(data), size, [](void*, std::uint8_t*) {}, nullptr, 0);
}

using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// FFmpeg's slice threads take the system name of the thread that starts them: they are started
// under a name of their own, and the calling thread gets its name back.
class SliceThreadsName {
public:
    SliceThreadsName() {
        pthread_getname_np(pthread_self(), previous_, sizeof previous_);
        pthread_setname_np(pthread_self(), "corvane-scaler");
    }
    ~SliceThreadsName() { pthread_setname_np(pthread_self(), previous_); }
    SliceThreadsName(const SliceThreadsName&) = delete;
    SliceThreadsName& operator=(const SliceThreadsName&) = delete;

private:
    // Linux thread names take at most 16 bytes, the closing null included.
    char previous_[16] = {};
};

SwsContext* make_scaler(int width, int height, int out_width, int out_height) {
    // Must live until sws_init_context has returned, since that call starts the slice threads
    // which inherit the name.
    const SliceThreadsName naming;
    SwsContext* scaler = sws_alloc_context();
    if (!scaler) return nullptr;
    // hardware_concurrency() may answer 0 when the count is unknown, which becomes 1; 2 stays 2,
    // and 16 becomes 4.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kScalerThreads);
    if (av_opt_set_int(scaler, "srcw", width, 0) < 0 || av_opt_set_int(scaler, "srch", height, 0) < 0 ||
        av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGRA, 0) < 0 ||
        av_opt_set_int(scaler, "dstw", out_width, 0) < 0 || av_opt_set_int(scaler, "dsth", out_height, 0) < 0 ||
        av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_NV12, 0) < 0 ||
        av_opt_set_int(scaler, "sws_flags", kScalerFlags, 0) < 0 || av_opt_set_int(scaler, "threads", threads, 0) < 0 ||
        sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    return scaler;
}

// The rectangle within the input, or the whole input.
std::optional<PixelRect> clamped(const std::optional<PixelRect>& rect, const TextureDescription& input) {
    const auto width = static_cast<std::int32_t>(input.width);
    const auto height = static_cast<std::int32_t>(input.height);
    if (!rect) return PixelRect{0, 0, width, height};
    // In a 1920x1080 input, left -10 and right 2000 become 0 and 1920. A rectangle from 2000 to
    // 2100 has both edges moved to 1920, so it is empty and refused below.
    PixelRect inside{std::clamp(rect->left, 0, width), std::clamp(rect->top, 0, height),
                      std::clamp(rect->right, 0, width), std::clamp(rect->bottom, 0, height)};
    if (inside.right <= inside.left || inside.bottom <= inside.top) return std::nullopt;
    return inside;
}

}  // namespace

// The scaler is still null if no picture took the NV12 path; sws_freeContext accepts that.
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
    // The rectangle is kept as it was set and fitted to the input only here, at each conversion.
    const auto rect = clamped(rect_, in);
    if (!rect) return fail("the source rectangle lies outside the picture");

    const bool rgb_input = in.format == TextureFormat::Bgra8 || in.format == TextureFormat::Rgba16Float;
    const bool rgb_stream = stream_ == ColourSpace::RgbFullG22P709 || stream_ == ColourSpace::RgbFullG10P709;
    if (out.format == TextureFormat::Nv12 && in.format == TextureFormat::Bgra8 &&
        stream_ == ColourSpace::RgbFullG22P709 && output_ == ColourSpace::YcbcrStudioG22P709)
        return to_nv12(input, *rect, output);
    // Either RGB format may come with either RGB colour space, so the stream's space is handed on
    // to the conversion.
    if (out.format == TextureFormat::P010 && rgb_input && rgb_stream && output_ == ColourSpace::YcbcrStudioG2084P2020) {
        convert_to_p010(input, stream_, *rect, output);
        return {};
    }
    return fail("no conversion from format {} to format {} in these colour spaces", static_cast<std::uint32_t>(in.format),
                static_cast<std::uint32_t>(out.format));
}

Status MemoryVideoProcessor::to_nv12(const GraphicsTexture& input, const PixelRect& rect, GraphicsTexture& output) {
    const std::int32_t width = rect.right - rect.left;
    const std::int32_t height = rect.bottom - rect.top;
    const auto& out = output.description();
    // Only the source size is compared, as blt() has already held the output to its fixed size. An
    // 800x600 crop that merely moves keeps its scaler.
    if (!scaler_ || width != scaler_width_ || height != scaler_height_) {
        sws_freeContext(scaler_);
        // On failure scaler_ is left null, so the next picture tries again whatever size was
        // stored before.
        scaler_ = make_scaler(width, height, static_cast<int>(out.width), static_cast<int>(out.height));
        if (!scaler_) return fail("no scaler for {}x{} to {}x{}", width, height, out.width, out.height);
        scaler_width_ = width;
        scaler_height_ = height;
        // Full-range RGB in, BT.709 limited range out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // The 1 marks the source as full range and the 0 the target as limited. Brightness stays
        // 0, while contrast and saturation are 1.0 in 16.16 fixed point. A new scaler needs this
        // again, so it belongs in this branch.
        sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    FramePtr source(av_frame_alloc());
    FramePtr target(av_frame_alloc());
    if (!source || !target) return fail("no frames for the scaler");
    const auto in_bytes = input.bytes();
    source->format = AV_PIX_FMT_BGRA;
    source->width = width;
    source->height = height;
    // Cropping only moves the start pointer: with a pitch of 7680, top 10 and left 20 give 10 *
    // 7680 + 20 * 4 = 76880 bytes.
    source->data[0] = const_cast<std::uint8_t*>(in_bytes.data()) + std::size_t(rect.top) * input.row_pitch() +
                      std::size_t(rect.left) * 4;
    // The full picture's pitch, not the crop's width, leads from one cropped row to the next.
    source->linesize[0] = static_cast<int>(input.row_pitch());
    // The reference covers the whole texture, as data[0] may point anywhere inside it. Without a
    // reference FFmpeg would copy the pixels first.
    source->buf[0] = borrowed(in_bytes.data(), in_bytes.size());
    const auto out_bytes = output.bytes();
    target->format = AV_PIX_FMT_NV12;
    target->width = static_cast<int>(out.width);
    target->height = static_cast<int>(out.height);
    target->data[0] = out_bytes.data();
    // The interleaved chroma plane follows the last luma row: at pitch 1920 and height 1080 it
    // starts at byte 2073600. Its rows hold as many bytes as luma rows, so both planes share one
    // pitch.
    target->data[1] = out_bytes.data() + output.row_pitch() * out.height;
    target->linesize[0] = target->linesize[1] = static_cast<int>(output.row_pitch());
    // With a buffer set, the scaler writes into the texture; without one it would allocate memory
    // of its own.
    target->buf[0] = borrowed(out_bytes.data(), out_bytes.size());
    if (!source->buf[0] || !target->buf[0]) return fail("no frames for the scaler");
    // Only a negative result is a failure.
    if (const int scaled = sws_scale_frame(scaler_, target.get(), source.get()); scaled < 0)
        return fail("the scaler failed ({})", scaled);
    return {};
}

}  // namespace corvane::platform

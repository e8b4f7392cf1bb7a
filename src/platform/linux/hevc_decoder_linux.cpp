// The HEVC decoder of libavcodec behind the decoder transform's interface: send packet and receive
// frame become process-input and process-output, "try again" becomes NeedMoreInput, and a
// picture whose format, size or colour description differs from the output type becomes a
// StreamChange that holds the picture until the caller has set its type. libavcodec's planar
// pictures are written out as NV12 or P010, with the right and bottom padding of the coded
// picture kept (as hardware decoders hand out their aligned pictures) and the top-left crop cut.
#include "corvane/platform/hevc_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "linux/codec_pointers.hpp"

namespace corvane::platform {
namespace {

// Rows start on 64-byte boundaries, so the stride differs from the row's bytes in most sizes
// and readers of the pictures cannot mistake one for the other.
constexpr std::uint32_t kStrideAlignment = 64;

using Frame = OwnedFrame;

// Keeps the number beside the text, because av_strerror gives only a generic message for codes it
// does not know.
Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Error(fmt::format("{} (libavcodec error {})", text, code));
}

// YUVJ420P has the same planes as YUV420P and differs only in its full range, which range_of
// reports separately. Everything else, such as 4:2:2 or 4:4:4, becomes Other. set_output_type
// refuses Other, so write_semi_planar meets only the three formats named here.
VideoSubtype subtype_of(int format) {
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        return VideoSubtype::Nv12;
    case AV_PIX_FMT_YUV420P10LE:
        return VideoSubtype::P010;
    default:
        return VideoSubtype::Other;
    }
}

// The 10-bit and 12-bit BT.2020 codes name the same curve and share one value. A curve that is
// unspecified or not listed stays empty instead of being guessed. The result is part of the type
// process_output compares.
std::optional<std::uint32_t> transfer_of(AVColorTransferCharacteristic transfer) {
    switch (transfer) {
    case AVCOL_TRC_BT709:
        return kTransferBt709;
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
        return kTransferBt2020;
    case AVCOL_TRC_SMPTE2084:
        return kTransferSt2084;
    case AVCOL_TRC_ARIB_STD_B67:
        return kTransferHlg;
    default:
        return std::nullopt;
    }
}

// An unspecified range stays empty, so whoever reads the type can tell "not stated" from "studio".
std::optional<std::uint32_t> range_of(AVColorRange range) {
    switch (range) {
    case AVCOL_RANGE_JPEG:
        return kNominalRangeFull;
    case AVCOL_RANGE_MPEG:
        return kNominalRangeStudio;
    default:
        return std::nullopt;
    }
}

std::uint32_t bytes_per_sample(VideoSubtype subtype) { return subtype == VideoSubtype::P010 ? 2 : 1; }

// Rounds the row's bytes up to the next multiple of 64. NV12 at width 1366 gives (1366 + 63) / 64
// = 22 blocks, a stride of 1408; P010 at width 1920 has 3840 bytes, already 60 blocks, and stays
// 3840.
std::int32_t aligned_stride(std::uint32_t width, VideoSubtype subtype) {
    const std::uint32_t bytes = width * bytes_per_sample(subtype);
    return static_cast<std::int32_t>((bytes + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment);
}

// Leaves the transfer function and range alone: before the first picture they are not known, and
// output_type_of fills them in afterwards.
VideoMediaType output_type_for(VideoSubtype subtype, FrameSize size) {
    return VideoMediaType{
        .subtype = subtype,
        .frame_size = size,
        .default_stride = aligned_stride(size.width, subtype),
        .interlace_mode = kInterlaceProgressive,
    };
}

// The output type a decoded picture needs.
VideoMediaType output_type_of(const AVFrame& frame) {
    // The decoder is opened with apply_cropping off, so width and height are still the coded size
    // and the crop fields are still set. Only left and top are taken off: a 1080-line video coded
    // as 1920x1088 with 8 lines cropped at the bottom gives a type of 1920x1088.
    VideoMediaType type = output_type_for(
        subtype_of(frame.format),
        FrameSize{static_cast<std::uint32_t>(frame.width) - static_cast<std::uint32_t>(frame.crop_left),
                  static_cast<std::uint32_t>(frame.height) - static_cast<std::uint32_t>(frame.crop_top)});
    type.transfer_function = transfer_of(frame.color_trc);
    type.nominal_range = range_of(frame.color_range);
    return type;
}

// Full-height luma rows, then half as many chroma rows of the same stride, rounded up for an odd
// height. NV12 at 1920x1088 takes 2088960 + 1044480 = 3133440 bytes. The type must have a stride
// and a size, as those made by output_type_for do.
std::size_t picture_bytes(const VideoMediaType& type) {
    const auto stride = static_cast<std::size_t>(*type.default_stride);
    const std::size_t rows = type.frame_size->height;
    return stride * rows + stride * ((rows + 1) / 2);
}

// The planes of a yuv420p or yuv420p10le picture as NV12 or P010 rows of `stride` bytes. P010
// words carry the 10-bit value in their upper bits, little-endian.
void write_semi_planar(const AVFrame& frame, const VideoMediaType& type, std::uint8_t* out) {
    const bool wide = type.subtype == VideoSubtype::P010;
    const std::size_t stride = static_cast<std::size_t>(*type.default_stride);
    const std::size_t width = type.frame_size->width;
    const std::size_t height = type.frame_size->height;
    const std::size_t left = frame.crop_left;
    const std::size_t top = frame.crop_top;
    // Moves the 10 bits to the top of the word and stores the low byte first: 1023 becomes 0xFFC0,
    // written as C0 then FF. The memcpy allows a source address that is not aligned for 16-bit
    // reads.
    const auto put_word = [](std::uint8_t* at, const std::uint8_t* from) {
        std::uint16_t value;
        std::memcpy(&value, from, 2);
        value = static_cast<std::uint16_t>(value << 6);
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
    };

    for (std::size_t y = 0; y < height; ++y) {
        // Source rows are linesize bytes apart and output rows stride bytes apart; the two need
        // not agree, so the picture cannot be copied as one block. Output bytes between the row's
        // end and the stride are left as they were.
        const std::uint8_t* from = frame.data[0] + (y + top) * static_cast<std::size_t>(frame.linesize[0]);
        std::uint8_t* to = out + y * stride;
        if (!wide) {
            std::memcpy(to, from + left, width);
            continue;
        }
        std::size_t x = 0;
#if defined(__SSE2__)
        // Stops while eight whole samples remain, so it does not read or write past the row: at
        // width 1366 it handles 1360 samples and leaves 6 to the loop below.
        for (; x + 8 <= width; x += 8) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * (x + left)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * x), _mm_slli_epi16(words, 6));
        }
#endif
        for (; x < width; ++x) put_word(to + 2 * x, from + 2 * (x + left));
    }

    // Chroma starts right after the last luma row, padding included, which is the layout
    // picture_bytes counts.
    std::uint8_t* chroma = out + stride * height;
    // An odd width still needs a chroma pair for its last column: width 5 gives 3 pairs. The extra
    // sample fits in the stride, because the bytes of an odd width are not a multiple of 64 and so
    // were rounded up.
    const std::size_t pairs = (width + 1) / 2;
    for (std::size_t y = 0; y < (height + 1) / 2; ++y) {
        // The crop is counted in luma samples, and 4:2:0 chroma has half as many each way. HEVC
        // crops such pictures in steps of two luma samples, so the halves are exact.
        const std::size_t row = y + top / 2;
        const std::uint8_t* cb = frame.data[1] + row * static_cast<std::size_t>(frame.linesize[1]);
        const std::uint8_t* cr = frame.data[2] + row * static_cast<std::size_t>(frame.linesize[2]);
        std::uint8_t* to = chroma + y * stride;
        std::size_t x = 0;
#if defined(__SSE2__)
        // Sixteen pairs at a time (eight of P010): the same bytes as the loop below.
        if (!wide) {
            for (; x + 16 <= pairs; x += 16) {
                const __m128i blue = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x + left / 2));
                const __m128i red = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x + left / 2));
                // The low halves interleave into the first eight Cb, Cr pairs and the high halves
                // into the next eight, so 16 bytes of each plane become 32 bytes in order.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * x), _mm_unpacklo_epi8(blue, red));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * x + 16), _mm_unpackhi_epi8(blue, red));
            }
        } else {
            for (; x + 8 <= pairs; x += 8) {
                // Shifting before interleaving does put_word's work on eight words at once. The
                // offset is doubled because a sample takes two bytes.
                const __m128i blue = _mm_slli_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + 2 * (x + left / 2))), 6);
                const __m128i red = _mm_slli_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + 2 * (x + left / 2))), 6);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * x), _mm_unpacklo_epi16(blue, red));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * x + 16), _mm_unpackhi_epi16(blue, red));
            }
        }
#endif
        // Finishes the pairs that did not fill a vector, or does the whole row when SSE2 is not
        // built in.
        for (; x < pairs; ++x) {
            const std::size_t column = x + left / 2;
            if (!wide) {
                to[2 * x] = cb[column];
                to[2 * x + 1] = cr[column];
            } else {
                put_word(to + 4 * x, cb + 2 * column);
                put_word(to + 4 * x + 2, cr + 2 * column);
            }
        }
    }
}

// The calls have an order: latency mode, input type, output type, then input and output in turn.
// The input type can be set once, while the output type may change whenever process_output reports
// a StreamChange.
class FfmpegHevcDecoder final : public HevcDecoder {
public:
    explicit FfmpegHevcDecoder(CodecContext context)
        : context_(std::move(context)), held_(av_frame_alloc()), packet_(av_packet_alloc()) {}

    Status set_low_latency(bool on) override {
        if (opened_) return fail("the latency mode is fixed once the input type is set");
        low_latency_ = on;
        return {};
    }

    Status set_input_type(const VideoMediaType& type) override {
        if (opened_) return fail("the input type is already set");
        if (type.subtype != VideoSubtype::Hevc || !type.frame_size || type.frame_size->width == 0 ||
            type.frame_size->height == 0) {
            return fail("the input is not HEVC of a known size");
        }
        // Pictures are handed out with their padding, as the output type describes them.
        context_->apply_cropping = 0;
        // Frame threads hold back one picture each; one thread decodes each picture as it comes.
        context_->thread_count = 1;
        // Has to come before avcodec_open2, which is why set_low_latency refuses once the decoder
        // is open.
        if (low_latency_) context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (const int status = avcodec_open2(context_.get(), context_->codec, nullptr); status < 0) {
            return fail(av_error(status));
        }
        opened_ = true;
        // The bit depth is unknown until a picture is decoded, so both layouts are offered at the
        // size the caller named. That size may lack the coded padding: with 1920x1080 named and
        // 1920x1088 decoded, the first picture causes a StreamChange.
        offered_ = {output_type_for(VideoSubtype::Nv12, *type.frame_size),
                    output_type_for(VideoSubtype::P010, *type.frame_size)};
        return {};
    }

    // Callers count up from 0 until nothing comes back. After a StreamChange only index 0 is left.
    std::optional<VideoMediaType> output_type(std::uint32_t index) override {
        if (index >= offered_.size()) return std::nullopt;
        return offered_[index];
    }

    Status set_output_type(const VideoMediaType& type) override {
        // The match is on the whole type, so callers should pass back one they got from
        // output_type. It also means an accepted type has the stride and size that picture_bytes
        // and write_semi_planar dereference.
        if (std::find(offered_.begin(), offered_.end(), type) == offered_.end()) {
            return fail("the decoder does not offer that output type");
        }
        // Other can be on offer after a StreamChange, when the stream turns out to hold a layout
        // such as 4:4:4.
        if (type.subtype == VideoSubtype::Other) return fail("the decoder cannot write pictures in that layout");
        output_type_ = type;
        return {};
    }

    Result<VideoMediaType> current_output_type() override {
        if (!output_type_) return fail("no output type is set");
        return *output_type_;
    }

    Result<OutputStreamInfo> output_stream_info() override {
        if (!output_type_) return fail("no output type is set");
        // Follows the type that is set now, so ask again after changing it: buffers made for the
        // earlier size may be too small.
        const std::size_t size = picture_bytes(*output_type_);
        if (size > std::numeric_limits<std::uint32_t>::max()) return fail("pictures of {} bytes are too large", size);
        return OutputStreamInfo{.flags = 0, .size = static_cast<std::uint32_t>(size)};
    }

    Status start_streaming() override { return {}; }

    Status process_input(const MediaSample& sample) override {
        if (!opened_) return fail("no input type is set");
        if (!sample.buffer) return fail("the sample has no buffer");
        const auto bytes = sample.buffer->contents();
        // An empty packet would tell libavcodec that the stream has ended.
        if (bytes.empty()) return fail("the access unit is empty");
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return fail("an access unit of {} bytes is too large", bytes.size());
        }
        // Not reference counted: libavcodec copies the bytes it keeps.
        packet_->data = const_cast<std::uint8_t*>(bytes.data());
        packet_->size = static_cast<int>(bytes.size());
        // The time travels through libavcodec with its picture, so it comes back right even when
        // pictures leave in another order than they went in.
        packet_->pts = sample.time;
        packet_->duration = sample.duration;
        const int status = avcodec_send_packet(context_.get(), packet_.get());
        // Clears the packet's pointer to the caller's bytes. The packet owns no buffer, so nothing
        // of the caller's is freed.
        av_packet_unref(packet_.get());
        // The access unit was not taken. The caller has to fetch pictures with process_output and
        // then send the same unit again.
        if (status == AVERROR(EAGAIN)) return fail("earlier pictures wait to be taken");
        if (status < 0) return fail(av_error(status));
        return {};
    }

    Result<DecoderOutput> process_output(std::optional<MediaSample> sample) override {
        if (!output_type_) return fail("no output type is set");
        // A picture held since a StreamChange is used before another is received, because
        // avcodec_receive_frame would release it and the picture would be lost.
        if (!holding_) {
            const int status = avcodec_receive_frame(context_.get(), held_.get());
            // The caller's sample goes back unused, so it can be passed in again next time.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                return DecoderOutput{.status = DecoderOutput::Status::NeedMoreInput, .sample = std::move(sample)};
            }
            if (status < 0) return fail(av_error(status));
            holding_ = true;
        }
        const VideoMediaType needed = output_type_of(*held_);
        // With NV12 set and a 10-bit stream, the first call offers only the P010 type and keeps
        // the picture. Once the caller has set that type, the next call skips receiving and writes
        // the same picture.
        if (needed != *output_type_) {
            offered_ = {needed};
            return DecoderOutput{.status = DecoderOutput::Status::StreamChange, .sample = std::move(sample)};
        }
        // From here the picture is used up whatever happens: a missing or short buffer drops it,
        // and the next call receives another.
        holding_ = false;
        const auto release = [this] { av_frame_unref(held_.get()); };
        if (!sample || !sample->buffer) {
            release();
            return fail("no sample to write the picture into");
        }
        const std::size_t size = picture_bytes(needed);
        // Checked before writing, since write_semi_planar does no bounds check of its own.
        if (sample->buffer->max_length() < size) {
            release();
            return fail("a buffer of {} bytes cannot hold a picture of {} bytes", sample->buffer->max_length(), size);
        }
        write_semi_planar(*held_, needed, sample->buffer->storage().data());
        (void)sample->buffer->set_current_length(size);
        // Read before release, which resets the frame's fields along with its buffers.
        sample->time = held_->pts;
        release();
        return DecoderOutput{.status = DecoderOutput::Status::Picture, .sample = std::move(sample)};
    }

private:
    CodecContext context_;
    Frame held_;
    bool holding_ = false;  // `held_` is a picture that waits for its output type
    Packet packet_;
    bool low_latency_ = false;
    bool opened_ = false;
    // Two candidates once the input type is set, then just the type of the held picture after a
    // StreamChange.
    std::vector<VideoMediaType> offered_;
    // Empty until the caller chooses; process_output refuses to run before that, even when no
    // picture is ready.
    std::optional<VideoMediaType> output_type_;
};

}  // namespace

Result<std::vector<HevcDecoderActivation>> enumerate_hevc_decoders() {
    std::vector<HevcDecoderActivation> found;
    // A libavcodec built without HEVC gives an empty list, not an error.
    if (avcodec_find_decoder(AV_CODEC_ID_HEVC) == nullptr) return found;
    // Nothing is opened while listing. Each call of the activation looks the codec up again and
    // makes a decoder with a context of its own.
    found.emplace_back([]() -> Result<std::unique_ptr<HevcDecoder>> {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        CodecContext context(avcodec_alloc_context3(codec));
        if (!context) return fail("libavcodec could not make a decoder context");
        return std::make_unique<FfmpegHevcDecoder>(std::move(context));
    });
    return found;
}

}  // namespace corvane::platform

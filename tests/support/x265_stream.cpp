/*
 * Encodes raw pictures to HEVC with libavcodec's libx265 and wraps the result as protocol frames,
 * one for each picture. Every picture is copied into one reused frame and sent, and finished
 * packets are collected after each send and once more after the flush. Units are matched to
 * pictures by position alone, which is why reordering is turned off and the count is compared at
 * the end. A failure at any step gives an error and no frames.
 */
#include "support/x265_stream.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "corvane/protocol/hevc.hpp"
#include "linux/codec_pointers.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace corvane::test {
namespace {

// All three formats are planar, so the encoding loop can fill planes 0, 1 and 2 in the same way
// for each. A value outside the list gives AV_PIX_FMT_NONE.
AVPixelFormat pixel_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::Yuv420:
        return AV_PIX_FMT_YUV420P;
    case SampleFormat::Yuv420Ten:
        return AV_PIX_FMT_YUV420P10LE;
    case SampleFormat::Yuv444:
        return AV_PIX_FMT_YUV444P;
    }
    return AV_PIX_FMT_NONE;
}

// The source rows are packed, while the target's rows lie `linesize` bytes apart, which may be
// more than the samples need. With width 4, row 1 and column 2 read from[6] and write at linesize
// + 2, or at linesize + 4 when wide. `from` must hold width * height samples.
void copy_plane(const std::vector<std::uint16_t>& from, std::uint32_t width, std::uint32_t height, bool wide,
                std::uint8_t* to, int linesize) {
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* line = to + static_cast<std::ptrdiff_t>(row) * linesize;
        for (std::uint32_t col = 0; col < width; ++col) {
            const std::uint16_t value = from[std::size_t{row} * width + col];
            if (wide) {
                std::memcpy(line + 2 * col, &value, 2);
            } else {
                // Keeps the low eight bits, so 8-bit pictures need values up to 255; 300 would
                // become 44.
                line[col] = static_cast<std::uint8_t>(value);
            }
        }
    }
}

Status take_packets(AVCodecContext* encoder, AVPacket* packet, std::vector<std::vector<std::uint8_t>>& units) {
    for (;;) {
        const int status = avcodec_receive_packet(encoder, packet);
        // EAGAIN means that the encoder wants another picture first, and EOF that the flush is
        // finished. Both are a normal end.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
        if (status < 0) return fail("libx265 gave no packet ({})", status);
        // The bytes are copied, because av_packet_unref gives up the packet's own buffer.
        units.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
}

}  // namespace

YuvPicture flat_picture(std::uint32_t width, std::uint32_t height, SampleFormat format, std::uint16_t y,
                        std::uint16_t cb, std::uint16_t cr) {
    YuvPicture picture{.width = width, .height = height};
    // The chroma size is asked of the picture itself, so its width and height must be set by now.
    // Widening to size_t keeps the product from overflowing 32 bits.
    const std::size_t chroma = std::size_t{picture.chroma_width(format)} * picture.chroma_height(format);
    picture.y.assign(std::size_t{width} * height, y);
    picture.cb.assign(chroma, cb);
    picture.cr.assign(chroma, cr);
    return picture;
}

Result<std::vector<protocol::VideoFrame>> encode_frames(const X265Stream& stream, std::span<const YuvPicture> pictures) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) return fail("libavcodec has no libx265");
    platform::CodecContext encoder(avcodec_alloc_context3(codec));
    encoder->width = static_cast<int>(stream.width);
    encoder->height = static_cast<int>(stream.height);
    encoder->pix_fmt = pixel_format(stream.format);
    encoder->time_base = {1, 60};
    encoder->framerate = {60, 1};
    // Together with scenecut=0 and the keyint values below, this keeps the encoder from placing
    // keyframes of its own after the first picture in streams shorter than 100000 pictures; later
    // ones come from stream.keyframes.
    encoder->gop_size = 100000;
    // Without B-frames the packets come out in the order of the pictures.
    encoder->max_b_frames = 0;
    encoder->color_range = stream.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (stream.pq) {
        encoder->color_trc = AVCOL_TRC_SMPTE2084;
        encoder->color_primaries = AVCOL_PRI_BT2020;
        encoder->colorspace = AVCOL_SPC_BT2020_NCL;
    }
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
    av_opt_set(encoder->priv_data, "forced-idr", "1", 0);
    // repeat-headers puts the parameter sets in front of each keyframe and not just at the
    // stream's start. Options are joined by colons, so an added one begins with its own. They must
    // be set before avcodec_open2, which reads them.
    std::string params = "repeat-headers=1:aud=1:scenecut=0:keyint=100000:min-keyint=100000:log-level=error";
    if (stream.lossless) params += ":lossless=1";
    av_opt_set(encoder->priv_data, "x265-params", params.c_str(), 0);
    if (const int status = avcodec_open2(encoder.get(), codec, nullptr); status < 0) {
        return fail("libx265 did not open ({})", status);
    }

    platform::OwnedFrame frame(av_frame_alloc());
    platform::Packet packet(av_packet_alloc());
    frame->format = encoder->pix_fmt;
    frame->width = encoder->width;
    frame->height = encoder->height;
    frame->color_range = encoder->color_range;
    // The buffer's size follows from format, width and height, so these are set first; 0 lets
    // libavutil choose the alignment.
    if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("no picture buffer for libx265");
    const bool wide = stream.format == SampleFormat::Yuv420Ten;

    std::vector<std::vector<std::uint8_t>> units;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const YuvPicture& picture = pictures[i];
        // The frame's buffer has the stream's size but copy_plane goes by the picture's, so a
        // larger picture would be written past its end.
        if (picture.width != stream.width || picture.height != stream.height) {
            return fail("picture {} is {}x{}, not the stream's size", i, picture.width, picture.height);
        }
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(frame.get()) < 0) return fail("the picture buffer stays busy");
        const std::uint32_t cw = picture.chroma_width(stream.format);
        const std::uint32_t ch = picture.chroma_height(stream.format);
        copy_plane(picture.y, picture.width, picture.height, wide, frame->data[0], frame->linesize[0]);
        copy_plane(picture.cb, cw, ch, wide, frame->data[1], frame->linesize[1]);
        copy_plane(picture.cr, cw, ch, wide, frame->data[2], frame->linesize[2]);
        frame->pts = static_cast<std::int64_t>(i);
        // Keyframes are given as positions in `pictures`, not as frame numbers: with
        // first_frame_number 100, an entry 3 forces the picture that becomes frame 103. The type
        // is set on each pass because the frame is reused.
        const bool forced = std::find(stream.keyframes.begin(), stream.keyframes.end(), i) != stream.keyframes.end();
        frame->pict_type = forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(encoder.get(), frame.get()) < 0) return fail("libx265 refused picture {}", i);
        if (auto taken = take_packets(encoder.get(), packet.get(), units); !taken) return fail(taken.error());
    }
    // A null frame starts the flush, after which the encoder gives out what it still holds and
    // takes no more pictures.
    if (avcodec_send_frame(encoder.get(), nullptr) < 0) return fail("libx265 would not flush");
    if (auto taken = take_packets(encoder.get(), packet.get(), units); !taken) return fail(taken.error());
    // A missing or extra unit would shift the numbers and times of those after it, so it is an
    // error.
    if (units.size() != pictures.size()) {
        return fail("libx265 made {} access units of {} pictures", units.size(), pictures.size());
    }

    std::vector<protocol::VideoFrame> frames;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Times follow from the position as well: unit 2 gets kFirstCaptureTime plus two
        // intervals.
        auto split = protocol::split_encoded_frame(units[i]);
        frames.push_back(protocol::VideoFrame{
            .frame_number = stream.first_frame_number + static_cast<std::uint32_t>(i),
            .capture_time_us = kFirstCaptureTime + i * kCaptureInterval,
            .width = static_cast<std::uint16_t>(stream.width),
            .height = static_cast<std::uint16_t>(stream.height),
            .keyframe = split.keyframe,
            .parameter_sets = std::move(split.parameter_sets),
            .payload = std::move(split.payload),
        });
    }
    return frames;
}

}  // namespace corvane::test

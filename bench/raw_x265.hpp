#pragma once

// libx265 through libavcodec alone, opened as the host's encoder thread opens it, for the
// benchmarks that set the host's encoding beside the raw codec in the same run.

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "linux/codec_pointers.hpp"

namespace corvane::bench {

using Frame = platform::OwnedFrame;
using platform::CodecContext;
using platform::Packet;

// libx265 for a CBR stream with low latency and no quality setting (the buffer one second of the
// bitrate), as the encoder thread's transform opens it; the program ends when it does not open.
inline CodecContext open_raw_x265(std::uint32_t width, std::uint32_t height,
                                                                     int fps, std::uint32_t bitrate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    CodecContext context(avcodec_alloc_context3(codec));
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, fps};
    context->framerate = {fps, 1};
    context->sample_aspect_ratio = {1, 1};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->bit_rate = bitrate;
    context->rc_max_rate = bitrate;
    context->rc_buffer_size = static_cast<int>(bitrate);
    context->gop_size = -1;
    context->max_b_frames = 0;
    context->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "forced-idr", "1", 0);
    const std::string params = "repeat-headers=1:log-level=error:keyint=-1:scenecut=0:bframes=0:vbv-maxrate=" +
                               std::to_string(bitrate / 1000) + ":vbv-bufsize=" + std::to_string(bitrate / 1000) +
                               ":strict-cbr=1";
    av_opt_set(context->priv_data, "x265-params", params.c_str(), 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        std::fprintf(stderr, "libx265 did not open\n");
        std::exit(1);
    }
    return context;
}

}  // namespace corvane::bench

#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// libavcodec's contexts, packets and frames, owned.
namespace corvane::platform {

struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using CodecContext = std::unique_ptr<AVCodecContext, ContextDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using OwnedFrame = std::unique_ptr<AVFrame, FrameDeleter>;

}  // namespace corvane::platform

#pragma once

#include <memory>

#include "corvane/platform/encoder_transform.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

// An HEVC encoder of libavcodec on graphics hardware (hevc_nvenc, hevc_qsv, hevc_vaapi) as a
// synchronous transform that takes NV12 or P010 pictures in memory. libx265 on the processor is
// driven directly instead (linux/x265_transform.hpp).
//
// FFmpeg 5.1's NVENC encoder takes a new bit rate, peak and buffer as it runs: it hands them to
// the driver's reconfiguration at the next picture, on cards that offer dynamic bit rates, and
// makes that picture an IDR. Its VAAPI and Quick Sync encoders read their rates only as they
// open, so there a new bitrate opens the encoder again just before the next picture, which the
// new encoder makes a keyframe (an IDR picture with the parameter sets in front). A graphics
// card's encoder is never kept between streams: it holds one of the card's few sessions.
namespace corvane::platform {

std::unique_ptr<EncoderTransform> make_avcodec_encoder(const AVCodec& codec);

// Whether the encoder takes NV12 pictures, as they are or through a copy into its own layout.
bool avcodec_encoder_takes_pictures(const AVCodec& codec);

// Whether the encoder runs on graphics hardware (wholly or in part) rather than the processor.
bool avcodec_encoder_is_hardware(const AVCodec& codec);

// Whether the encoder opens on this machine for a small NV12 stream: a hardware encoder without
// its hardware or driver does not.
bool avcodec_encoder_opens(const AVCodec& codec);

// How many encoders this process has opened with libavcodec so far.
std::uint64_t avcodec_encoders_opened();

}  // namespace corvane::platform

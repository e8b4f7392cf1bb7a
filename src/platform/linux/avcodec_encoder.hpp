#pragma once

#include <memory>

#include "corvane/platform/encoder_transform.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

// An HEVC encoder of libavcodec (libx265 on the processor; hevc_nvenc, hevc_qsv, hevc_vaapi on
// graphics hardware) as a synchronous transform that takes NV12 or P010 pictures in memory.
//
// libavcodec opens an encoder with its rate control fixed: neither the libx265 wrapper nor x265
// 3.5's own reconfiguration changes the bitrate of an open encoder. A new bitrate therefore opens
// the encoder again with it just before the next picture, which the new encoder makes a keyframe
// (an IDR picture with the parameter sets in front), so the stream stays decodable.
//
// A software encoder that a stream leaves with nothing held back stays open for the process's
// next stream with the very same settings (one such encoder at a time), which starts it again at
// a keyframe: libx265 does not free all of an encoder it closes.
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

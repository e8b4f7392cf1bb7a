#pragma once

#include <memory>

#include "corvane/platform/encoder_transform.hpp"

// libx265 as a synchronous transform that takes NV12 or P010 pictures in memory and gives HEVC
// at a constant rate (the only mode in which it changes its rate in place). A change of the mean
// bitrate reaches the running encoder at the next picture; other settings open it again. The
// encoder a stream ends with, having held back nothing, is kept for a later stream with the same
// settings, which takes it over from a forced IDR picture (linux/kept_x265.hpp).
namespace corvane::platform {

// libx265's name in the encoder list.
inline constexpr const char* kX265Name = "libx265 H.265 / HEVC";

std::unique_ptr<EncoderTransform> make_x265_transform();

}  // namespace corvane::platform

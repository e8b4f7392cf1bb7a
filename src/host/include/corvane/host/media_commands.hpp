#pragma once

#include <ostream>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// The diagnostic commands on what the host sees and encodes, run without a client. Each takes
// the words after its command word and writes its lines to `out`.
namespace corvane::host {

// `encode-test --out FILE [--frames N] [--fps N] [--bitrate N] [--size WxH] [--keyframe-at N]
// [--bitrate-at FRAME:BPS] [--software-encoder] [--rate-control MODE] [--speed N] [--hdr]
// [--still] [--input FILE]`: feeds the encoder thread with the test pattern (or raw NV12 frames,
// or a still picture with a blinking mark), writes the stream as Annex-B HEVC and prints frame
// counts, bitrates and encode times.
Status encode_test(Words args, std::ostream& out);

}  // namespace corvane::host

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

// `displays`: two lines per display, its id, name, geometry, scale, refresh rate, primary,
// rotated and HDR state, then its device, adapter and output.
Status displays_command(std::ostream& out);

// `encoders`: the HEVC encoders that take pictures through memory, hardware first, then every
// graphics adapter with the hardware encoders that take pictures on it.
Status encoders_command(std::ostream& out);

// `hdr-display ID on|off`: switches the display's HDR and shows the state it then reads.
Status hdr_display_command(Words args, std::ostream& out);

// `capture-test --out FILE [--seconds S] [--width W] [--display ID] [--hdr] [--rate-control MODE]
// [--speed N]`: captures a display through the capture and encoder threads for a few seconds and
// writes the stream as Annex-B HEVC.
Status capture_test_command(Words args, std::ostream& out);

// `preview-test --out-dir DIR [--width W]`: one small JPEG picture of every display,
// DIR/display-ID.jpg, at most 640 pixels wide.
Status preview_test_command(Words args, std::ostream& out);

// `virtual-display WIDTHxHEIGHT | off`: gives the Virtual Display Driver's monitor that size (at
// 60 Hz) and shows it, or turns the monitor off.
Status virtual_display_command(Words args, std::ostream& out);

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "corvane/base/error.hpp"
#include "corvane/platform/encoder_transform.hpp"

struct x265_api;
struct x265_encoder;
struct x265_param;

// One open libx265 encoder, driven through libx265's own interface: constant-rate HEVC (Main from
// 8-bit, Main 10 from 10-bit 4:2:0 planes) with its parameter sets in front of every keyframe.
//
// Set up for low latency, it takes a new rate as it runs, from the next picture on: no new
// encoder, no keyframe. x265 3.5's x265_encoder_reconfig cannot do that: it hands the encoder a
// new block of parameters, but the rate control keeps reading the block it was opened with (in
// a stream at 8 Mbit/s asked for 1 Mbit/s, the pictures kept their size for as long as it ran).
// Its zone interface can: opened with one zone one picture long, the encoder waits before each
// picture for that zone's rates (x265_encoder_reconfig_zone) and hands them to its rate control
// directly, which then runs at the zone's peak rate; measured, the pictures followed a cut from
// 8 to 1 Mbit/s in the first picture and a raise back within ten. So every picture is preceded
// by exactly one zone, numbered by the picture (an encoder that waited for a zone that never
// comes would hang the stream's thread). The buffer stays as opened: a zone carries rates only.
// Without low latency the encoder holds pictures back for its look-ahead, which the zones cannot
// follow, and its rate stays as opened.
namespace corvane::platform {

// What an encoder is opened with, its rate apart: an open encoder serves any stream that asks
// the very same, whatever rate that stream runs at.
struct X265Setup {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames_per_second = 0;
    bool ten_bits = false;
    std::optional<std::uint32_t> quality_vs_speed{};  // 0 (fastest) to 100
    bool low_latency = false;
    std::optional<std::uint32_t> gop{};  // kUnlimitedGop for none
    std::optional<std::uint32_t> b_pictures{};
    // The colour description, numbered as the output type numbers it.
    std::optional<std::uint32_t> primaries{};
    std::optional<std::uint32_t> transfer_function{};
    std::optional<std::uint32_t> yuv_matrix{};
    std::optional<std::uint32_t> nominal_range{};

    friend bool operator==(const X265Setup&, const X265Setup&) = default;
};

class OpenX265 {
public:
    // Opens an encoder at `bits_per_second`, with a rate control buffer of `buffer_bits`.
    static Result<std::unique_ptr<OpenX265>> open(const X265Setup& setup, std::uint32_t bits_per_second,
                                                  std::uint32_t buffer_bits);
    OpenX265(const OpenX265&) = delete;
    OpenX265& operator=(const OpenX265&) = delete;
    // Closes the encoder and waits for its threads.
    ~OpenX265();

    const X265Setup& setup() const { return setup_; }
    // Whether a new rate reaches the running encoder (see above).
    bool rate_in_place() const { return setup_.low_latency; }
    std::uint32_t bits_per_second() const { return bits_per_second_; }
    // The rate of the pictures from the next one on.
    void set_rate(std::uint32_t bits_per_second) { bits_per_second_ = bits_per_second; }

    // The parameter sets (VPS, SPS, PPS) in Annex-B form.
    std::vector<std::uint8_t> headers();
    // Encodes one picture of 4:2:0 planes (8-bit samples, or 16-bit words with 10-bit values in
    // the low bits); gives its access unit, or none while the look-ahead holds it. After an error
    // the encoder takes no more pictures.
    Result<std::optional<EncoderOutputSample>> encode(const AVFrame& picture, std::int64_t pts, bool keyframe);
    // Everything held back; the encoder takes no more pictures afterwards.
    Result<std::vector<EncoderOutputSample>> flush();

    // The time stamp after the last picture given: a stream that takes the encoder over goes on
    // from there, so that its pictures' times never run backwards.
    std::int64_t next_pts() const { return next_pts_; }
    // Nothing failed in it and it was not flushed.
    bool takes_pictures() const { return !broken_ && !flushed_; }
    // Pictures given and not yet come out (held for look-ahead).
    bool holds_pictures() const { return pictures_given_ != pictures_out_; }
    // It can start another stream as a new encoder would.
    bool reusable() const { return takes_pictures() && !holds_pictures(); }

private:
    OpenX265(const x265_api& api, x265_encoder* encoder, const X265Setup& setup, std::uint32_t bits_per_second);
    // The rates of the next picture, numbered by it: one for each picture.
    Status give_zone();

    const x265_api& api_;
    x265_encoder* encoder_;
    X265Setup setup_;
    std::uint32_t bits_per_second_;
    x265_param* zone_rates_ = nullptr;  // what each picture's zone carries, made once
    std::int64_t next_pts_ = 0;
    std::uint64_t pictures_given_ = 0;
    std::uint64_t pictures_out_ = 0;
    bool broken_ = false;
    bool flushed_ = false;
};

// How many libx265 encoders this process has opened so far.
std::uint64_t x265_encoders_opened();

}  // namespace corvane::platform

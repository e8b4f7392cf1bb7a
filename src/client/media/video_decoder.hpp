#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/hevc_decoder.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "media/decoded_picture.hpp"
#include "media/picture_layout.hpp"
#include "media/picture_pool.hpp"
#include "media/tone_mapping.hpp"

// The decoder thread's work on one frame: at most one system decoder, made at a keyframe and
// dropped on any failure or when the frame size changes, so that decoding always starts again
// at a keyframe. Every picture and every error goes to the callback, in the order they arise.
namespace corvane::client {

inline constexpr std::string_view kWaitingForKeyframe = "waiting for a keyframe";
// The largest coding block of HEVC: an encoder pads a picture to whole blocks, so a stream's
// coded size exceeds the picture's by less than this on each side.
inline constexpr std::uint32_t kLargestCodingBlock = 64;
// A memory allocation failed somewhere in the decoding of a frame; the decoder is dropped, and the
// next keyframe makes a new one.
inline constexpr std::string_view kOutOfMemory = "not enough memory to decode the picture";
inline constexpr std::string_view kNoSystemDecoder =
    "libavcodec has no HEVC decoder here (install FFmpeg's libavcodec59 from Debian)";

// Outputs taken after each input; what the decoder still holds comes out after the next input.
inline constexpr int kMaxDrainPasses = 8;
// One sixtieth of a second in 100-nanosecond units: each input sample's duration and time step.
inline constexpr std::int64_t kSampleDuration = 166667;
// The largest row stride a decoder may give; a longer one is taken for a wrong attribute.
inline constexpr std::uint32_t kMaxStride = 0x1FFFF;

// The window's media targets name the platform layer they run on.
inline constexpr std::string_view kDecoderLogTarget = "corvane_client::platform::linux::decoder";

using DecoderEnumerator = std::function<Result<std::vector<platform::HevcDecoderActivation>>()>;
using PictureCallback = std::move_only_function<void(DecoderResult)>;

struct DecoderState {
    std::unique_ptr<platform::HevcDecoder> transform;
    // The size of the keyframe that made the decoder.
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    PictureLayout layout{};
    // The output's transfer function is PQ (SMPTE ST 2084).
    bool pq = false;
    bool provides_samples = false;
    std::uint32_t output_buffer_size = 0;
    std::uint64_t sample_counter = 0;
    // The window shows the HDR view: read before each frame.
    bool hdr_output = false;
    // Built at the first tone-mapped picture, kept while the decoder lives.
    std::unique_ptr<ToneTables> tone_tables{};
};

// The error text for a keyframe whose announced size no stream has (an empty side, more than
// protocol::kLargestPictureSide on a side or more than protocol::kLargestPicturePixels); none for
// a size a decoder may be made for.
std::optional<std::string> refused_picture_size(std::uint32_t width, std::uint32_t height);

// The error text for a frame whose sequence parameter sets declare a picture other than the one
// the frame announces (their window's picture, or without a window the coded picture beyond the
// padding to whole coding blocks), or cannot be read: the decoder would build its pictures at the
// stream's own size, whatever the frame said; none when the frame carries no such set or every
// one agrees.
std::optional<std::string> refused_stream_size(const protocol::VideoFrame& frame);

// A decoder for frames of the given size from the first of the enumerated ones that activates.
Result<DecoderState> make_decoder(const DecoderEnumerator& enumerate, std::uint32_t width, std::uint32_t height);

// Sets the first NV12 or P010 output type the decoder offers and takes the layout from it; at
// creation and at every stream change.
Status choose_output_type(DecoderState& state);

class VideoDecoder {
public:
    // Pictures go into memory `shared` lends where it has some free of their size (not HDR ones),
    // else into the pool's.
    explicit VideoDecoder(DecoderEnumerator enumerate = platform::enumerate_hevc_decoders,
                          std::shared_ptr<platform::SharedPictures> shared = nullptr);

    // Decodes one frame with the HDR-output flag as the window last set it. Never throws: a
    // failed allocation is an error text like any other failure.
    void decode(const protocol::VideoFrame& frame, bool hdr_output, PictureCallback& deliver);

    // The current decoder; none at start and after every failure.
    const DecoderState* state() const { return state_ ? &*state_ : nullptr; }

    // The pictures handed to the window come from here, and go back when the window is done.
    const PicturePool& pictures() const { return pictures_; }

private:
    void decode_frame_or_throw(const protocol::VideoFrame& frame, bool hdr_output, PictureCallback& deliver);
    Status decode_frame(const protocol::VideoFrame& frame, PictureCallback& deliver);

    DecoderEnumerator enumerate_;
    std::optional<DecoderState> state_;
    // Kept from one frame to the next, so that a frame takes no fresh memory: the access unit in
    // Annex B, the sample it goes in with, the system decoder's output buffer once its picture is
    // converted, and the window's pictures.
    std::vector<std::uint8_t> annexb_;
    platform::MediaSample input_{};
    std::optional<platform::MediaBuffer> spare_output_;
    PicturePool pictures_;
    std::shared_ptr<platform::SharedPictures> shared_;
};

}  // namespace corvane::client

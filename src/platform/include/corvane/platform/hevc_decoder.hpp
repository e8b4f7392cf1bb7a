#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/media_sample.hpp"

// The system's HEVC video decoder, as a transform that takes one Annex-B access unit per input
// sample and gives decoded pictures in system memory. Its output types follow the stream: when
// the decoded pictures change format, size or colour description, the decoder says so once
// (StreamChange) and offers the new type, and the caller sets it before it takes more pictures.
namespace corvane::platform {

enum class VideoSubtype : std::uint8_t {
    Hevc,
    // 4:2:0, a plane of 8-bit luma rows, then a plane of half as many rows of interleaved Cb, Cr
    // byte pairs (one pair for every two columns).
    Nv12,
    // NV12's layout in 16-bit little-endian words, each holding a 10-bit value in its upper bits.
    P010,
    // A layout this program does not read (4:2:2, 4:4:4, 12 bits and others).
    Other,
};

// Transfer functions a type may name; other values may appear.
inline constexpr std::uint32_t kTransferBt709 = 5;
inline constexpr std::uint32_t kTransferBt2020 = 13;
inline constexpr std::uint32_t kTransferSt2084 = 15;  // PQ, HDR10
inline constexpr std::uint32_t kTransferHlg = 16;

// Nominal ranges of the samples.
inline constexpr std::uint32_t kNominalRangeFull = 1;    // 0 to 255 (0 to 1023 in 10 bits)
inline constexpr std::uint32_t kNominalRangeStudio = 2;  // 16 to 235

inline constexpr std::uint32_t kInterlaceProgressive = 2;

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// A media type of the decoder's input or output. Attributes a type does not carry are empty.
struct VideoMediaType {
    VideoSubtype subtype = VideoSubtype::Other;
    std::optional<FrameSize> frame_size{};
    // Bytes from one row to the next; negative for pictures stored bottom-up.
    std::optional<std::int32_t> default_stride{};
    std::optional<std::uint32_t> transfer_function{};
    std::optional<std::uint32_t> nominal_range{};
    std::optional<std::uint32_t> interlace_mode{};
    friend bool operator==(const VideoMediaType&, const VideoMediaType&) = default;
};

// Set in OutputStreamInfo::flags when the decoder makes its own output samples; otherwise the
// caller hands it a sample with a buffer of at least `size` bytes for every picture.
inline constexpr std::uint32_t kProvidesSamples = 0x100;

struct OutputStreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
};

// What one request for output gives.
struct DecoderOutput {
    enum class Status : std::uint8_t {
        Picture,        // `sample` holds the picture (or nothing, when the decoder gave none)
        NeedMoreInput,  // every picture of the input so far has been taken
        StreamChange,   // the output type changed: list the types and set one
    };
    Status status = Status::NeedMoreInput;
    // The picture; without one, the sample the caller handed in, unused, for its next request.
    std::optional<MediaSample> sample{};
};

class HevcDecoder {
public:
    virtual ~HevcDecoder() = default;

    // Pictures leave as soon as they are decoded, with no reordering delay; asked for before the
    // input type is set.
    virtual Status set_low_latency(bool on) = 0;
    virtual Status set_input_type(const VideoMediaType& type) = 0;
    // The output types the decoder offers now, by index from 0; none past the last.
    virtual std::optional<VideoMediaType> output_type(std::uint32_t index) = 0;
    virtual Status set_output_type(const VideoMediaType& type) = 0;
    virtual Result<VideoMediaType> current_output_type() = 0;
    virtual Result<OutputStreamInfo> output_stream_info() = 0;
    // The stream begins (the messages that tell the decoder streaming and the stream start).
    virtual Status start_streaming() = 0;
    // One access unit in Annex-B form, read during the call (the caller keeps the sample, and may
    // fill its buffer again for the next access unit).
    virtual Status process_input(const MediaSample& sample) = 0;
    // The next picture, into `sample` when the decoder does not make its own.
    virtual Result<DecoderOutput> process_output(std::optional<MediaSample> sample) = 0;
};

// Makes one decoder of an enumerated kind.
using HevcDecoderActivation = std::move_only_function<Result<std::unique_ptr<HevcDecoder>>()>;

// The system's synchronous HEVC decoders that give NV12, best first; empty when it has none.
Result<std::vector<HevcDecoderActivation>> enumerate_hevc_decoders();

}  // namespace corvane::platform

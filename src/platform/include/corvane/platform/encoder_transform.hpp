#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/graphics_device.hpp"
#include "corvane/platform/graphics_texture.hpp"

// One HEVC encoder transform, shaped as Media Foundation shapes it: an attribute store, codec
// properties, an output and an input media type, messages that begin and end streaming, samples
// in and access units out. A synchronous transform is fed and drained in turn; an asynchronous
// one says through its events when it wants input and when it has output.
namespace corvane::platform {

// The transform's attributes the encoder reads or sets.
enum class TransformAttribute : std::uint8_t {
    Asynchronous,       // read: non-zero for an asynchronous transform
    AsynchronousUnlock, // set to 1 before an asynchronous transform is used
    LowLatency,         // set to 1: every output as soon as possible
    Direct3d11Aware,    // read: non-zero when the transform takes pictures on a graphics device
};

class TransformAttributes {
public:
    virtual ~TransformAttributes() = default;
    // None when the transform has no such attribute.
    virtual std::optional<std::uint32_t> get_uint32(TransformAttribute attribute) = 0;
    virtual Status set_uint32(TransformAttribute attribute, std::uint32_t value) = 0;
};

// Codec properties of an encoder, with their units.
enum class CodecProperty : std::uint8_t {
    RateControlMode,  // one of the kRateControl values
    MeanBitRate,      // bits per second
    MaxBitRate,       // bits per second
    BufferSize,       // the rate control's buffer, in bytes
    QualityVsSpeed,   // 0 (fastest) to 100 (best pictures)
    BPictureCount,    // B-pictures between other pictures
    LowLatencyMode,   // non-zero: nothing is held back for reordering or look-ahead
    GopSize,          // pictures from one keyframe to the next; kUnlimitedGop for no limit
    ForceKeyFrame,    // non-zero: the next picture given is encoded as a keyframe
};

inline constexpr std::uint32_t kRateControlCbr = 0;
inline constexpr std::uint32_t kRateControlPeakConstrainedVbr = 1;
inline constexpr std::uint32_t kRateControlLowDelayVbr = 4;
inline constexpr std::uint32_t kUnlimitedGop = 0xFFFFFFFF;

class CodecApi {
public:
    virtual ~CodecApi() = default;
    // Fails when the encoder refuses the property or the value.
    virtual Status set_value(CodecProperty property, std::uint32_t value) = 0;
};

enum class EncoderSubtype : std::uint8_t {
    Hevc,
    Nv12,  // 8-bit 4:2:0: luma rows, then half as many rows of interleaved Cb Cr pairs
    P010,  // NV12's layout in 16-bit little-endian words, each value in the upper 10 bits
};

// HEVC profiles of an output type.
inline constexpr std::uint32_t kProfileMain = 1;
inline constexpr std::uint32_t kProfileMain10 = 2;

// Colour description values (numbered as Media Foundation numbers them).
inline constexpr std::uint32_t kPrimariesBt2020 = 9;
inline constexpr std::uint32_t kTransferSmpte2084 = 15;  // PQ
inline constexpr std::uint32_t kMatrixBt2020 = 4;
inline constexpr std::uint32_t kNominalRange16To235 = 2;

// A media type of the encoder's output (HEVC) or input (NV12, P010). Pictures are progressive
// with square pixels; attributes a type does not carry are empty.
struct EncoderMediaType {
    EncoderSubtype subtype = EncoderSubtype::Hevc;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames_per_second = 0;
    std::optional<std::uint32_t> average_bitrate{};  // output
    std::optional<std::uint32_t> profile{};          // output
    std::optional<std::uint32_t> default_stride{};   // input: bytes from one luma row to the next
    std::optional<std::uint32_t> primaries{};
    std::optional<std::uint32_t> transfer_function{};
    std::optional<std::uint32_t> yuv_matrix{};
    std::optional<std::uint32_t> nominal_range{};
    // Output: the parameter sets the stream starts with, in Annex-B form; empty when unknown.
    std::vector<std::uint8_t> sequence_header{};

    friend bool operator==(const EncoderMediaType&, const EncoderMediaType&) = default;
};

// Flags of EncoderStreamInfo: the transform hands out its own output samples.
inline constexpr std::uint32_t kOutputProvidesSamples = 0x100;
inline constexpr std::uint32_t kOutputCanProvideSamples = 0x200;

struct EncoderStreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;  // bytes an output buffer needs, when the caller gives one
};

// One picture for the encoder, with its time and duration in units of 100 nanoseconds.
struct EncoderInputSample {
    // Packed bytes of the input type's format, or a texture on the graphics device the transform
    // was handed (its holder reuses it once the transform lets go of it).
    std::variant<std::vector<std::uint8_t>, std::shared_ptr<GraphicsTexture>> picture;
    std::int64_t time = 0;
    std::int64_t duration = 0;
};

// One access unit in Annex-B form.
struct EncoderOutputSample {
    std::vector<std::uint8_t> bytes{};
    // The sample's clean-point mark (non-zero on a keyframe); none when it carries none.
    std::optional<std::uint32_t> clean_point{};
};

struct EncoderOutput {
    enum class Status : std::uint8_t {
        Sample,         // `sample` holds an access unit, or is empty when the transform gave none
        NeedMoreInput,  // nothing more until the next input
        StreamChange,   // the output type changed: set one of the available types
    };
    Status status = Status::NeedMoreInput;
    std::optional<EncoderOutputSample> sample{};
};

enum class TransformMessage : std::uint8_t {
    CommandFlush,          // drop every input and output held
    CommandDrain,          // give every output held back; the stream ends there
    NotifyBeginStreaming,
    NotifyStartOfStream,
    NotifyEndOfStream,
};

// Event types of an asynchronous transform.
inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;

struct EncoderEvent {
    std::optional<std::uint32_t> type{};  // none when the type cannot be read
};

// The event queue of an asynchronous transform, read by a thread of its own.
class EncoderEvents {
public:
    virtual ~EncoderEvents() = default;
    // Blocks until the next event; none once the transform is shut down or its events fail.
    virtual std::optional<EncoderEvent> get_event() = 0;
};

// What hands a graphics device to a transform, so that it takes pictures on that device.
class EncoderDeviceManager {
public:
    virtual ~EncoderDeviceManager() = default;
    virtual Status reset_device(std::shared_ptr<GraphicsDevice> device) = 0;
    virtual std::shared_ptr<GraphicsDevice> device() const = 0;
};

Result<std::shared_ptr<EncoderDeviceManager>> create_encoder_device_manager();

class EncoderTransform {
public:
    virtual ~EncoderTransform() = default;

    // The attribute store; null when the transform has none.
    virtual TransformAttributes* attributes() = 0;
    // The codec properties; null when the transform has none.
    virtual CodecApi* codec_api() = 0;
    // The event queue of an asynchronous transform; null for a synchronous one.
    virtual std::shared_ptr<EncoderEvents> events() = 0;

    virtual Status set_device_manager(std::shared_ptr<EncoderDeviceManager> manager) = 0;
    virtual Status set_output_type(const EncoderMediaType& type) = 0;
    virtual Status set_input_type(const EncoderMediaType& type) = 0;
    virtual Result<EncoderStreamInfo> output_stream_info() = 0;
    virtual Result<EncoderMediaType> output_current_type() = 0;
    // The output types it offers now, by index from 0; none past the last.
    virtual std::optional<EncoderMediaType> output_available_type(std::uint32_t index) = 0;
    virtual Status process_message(TransformMessage message) = 0;
    virtual Status process_input(EncoderInputSample sample) = 0;
    // The next access unit; `buffer` is the caller's room for it when the transform does not
    // provide its own samples.
    virtual Result<EncoderOutput> process_output(std::optional<std::vector<std::uint8_t>> buffer) = 0;
    // Ends the transform for good; an asynchronous transform's events end with it.
    virtual void shutdown() = 0;
};

}  // namespace corvane::platform

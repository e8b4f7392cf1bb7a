#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/encoder_transform.hpp"

// What the encoders that take NV12 or P010 pictures in memory (libx265 driven directly, and
// libavcodec's hardware encoders) share as synchronous transforms: their attributes and codec
// properties, the checks on their media types and pictures, and the queue of access units their
// output is taken from. Each encoder opens, encodes and drains in its own way.
namespace corvane::platform {

// The codec properties as last set; each encoder reads them as it opens or at each picture.
struct PictureEncoderProperties {
    std::uint32_t rate_control = kRateControlCbr;
    std::optional<std::uint32_t> mean_bitrate{};
    std::optional<std::uint32_t> max_bitrate{};
    std::optional<std::uint32_t> buffer_bytes{};
    std::optional<std::uint32_t> quality_vs_speed{};
    std::optional<std::uint32_t> b_pictures{};
    std::optional<std::uint32_t> gop{};
    bool low_latency = false;

    friend bool operator==(const PictureEncoderProperties&, const PictureEncoderProperties&) = default;
};

class PictureEncoder : public EncoderTransform, public TransformAttributes, public CodecApi {
public:
    TransformAttributes* attributes() override { return this; }
    CodecApi* codec_api() override { return this; }
    std::shared_ptr<EncoderEvents> events() override { return nullptr; }

    std::optional<std::uint32_t> get_uint32(TransformAttribute attribute) override;
    Status set_uint32(TransformAttribute attribute, std::uint32_t value) override;
    Status set_value(CodecProperty property, std::uint32_t value) override;
    Status set_device_manager(std::shared_ptr<EncoderDeviceManager>) override;
    Status set_output_type(const EncoderMediaType& type) override;
    // Opens the encoder: with both types known, nothing about the stream is left open.
    Status set_input_type(const EncoderMediaType& type) override;
    Result<EncoderStreamInfo> output_stream_info() override;
    Result<EncoderMediaType> output_current_type() override;
    std::optional<EncoderMediaType> output_available_type(std::uint32_t index) override;
    Status process_message(TransformMessage message) override;
    // Encoded when its output is asked for, as a transform does its work in ProcessOutput: the
    // time from taking a picture to giving its access unit is then the encoding's.
    Result<EncoderOutput> process_output(std::optional<std::vector<std::uint8_t>> buffer) override;

protected:
    explicit PictureEncoder(std::string name) : name_(std::move(name)) {}

    // Whether the encoder runs with this rate control mode.
    virtual Status take_rate_control(std::uint32_t mode) = 0;
    // Opens the encoder for the types set.
    virtual Status open() = 0;
    virtual bool is_open() const = 0;
    // The parameter sets of the open encoder.
    virtual std::vector<std::uint8_t> sequence_header() const = 0;
    // Forgets the picture taken and not yet encoded.
    virtual void drop_taken() = 0;
    // Encodes the picture taken last, if it is not encoded yet, into `outputs_`.
    virtual Status encode_taken() = 0;
    // Everything the encoder still holds becomes output.
    virtual Status drain() = 0;

    Status check_running() const;
    // The picture's bytes, once the sample is checked as one of the input type's pictures.
    Result<std::vector<std::uint8_t>*> picture_bytes(EncoderInputSample& sample) const;
    // The mean rate set, else the output type's.
    std::uint32_t mean_rate() const;

    const std::string name_;
    PictureEncoderProperties properties_;
    bool force_keyframe_ = false;
    bool shut_down_ = false;
    std::optional<EncoderMediaType> output_;
    std::optional<EncoderMediaType> input_;
    std::deque<EncoderOutputSample> outputs_;

private:
    bool low_latency_attribute_ = false;
};

}  // namespace corvane::platform

/*
 * Keeps the settings, media types and output queue that the derived encoders work from. The output
 * type has to be set before the input type, which is checked against it and whose acceptance calls
 * the derived open(). From then on process_output() has encode_taken() do any encoding still due
 * and hands out the front of `outputs_`, one access unit a call. Once `shut_down_` is set, calls
 * about types, messages and output give nothing more, while attributes and properties can still be
 * set.
 */
#include "linux/picture_encoder.hpp"

#include <utility>

namespace corvane::platform {

std::optional<std::uint32_t> PictureEncoder::get_uint32(TransformAttribute attribute) {
    if (attribute == TransformAttribute::LowLatency) return low_latency_attribute_ ? 1 : 0;
    return std::nullopt;
}

Status PictureEncoder::set_uint32(TransformAttribute attribute, std::uint32_t value) {
    if (attribute != TransformAttribute::LowLatency) return fail("{} has no such attribute", name_);
    // Separate from `properties_.low_latency`, which set_value() writes: setting one leaves the
    // other as it was.
    low_latency_attribute_ = value != 0;
    return {};
}

Status PictureEncoder::set_value(CodecProperty property, std::uint32_t value) {
    switch (property) {
    case CodecProperty::RateControlMode:
        // The derived encoder is asked first, so a mode it refuses leaves the earlier one in
        // `properties_`.
        if (auto taken = take_rate_control(value); !taken) return taken;
        properties_.rate_control = value;
        return {};
    case CodecProperty::MeanBitRate:
        // mean_rate() returns 0 when no rate was given, so 0 cannot also be a rate that was set.
        if (value == 0) return fail("a bitrate of 0");
        properties_.mean_bitrate = value;
        return {};
    case CodecProperty::MaxBitRate:
        properties_.max_bitrate = value;
        return {};
    case CodecProperty::BufferSize:
        properties_.buffer_bytes = value;
        return {};
    case CodecProperty::QualityVsSpeed:
        if (value > 100) return fail("quality against speed runs from 0 to 100, not {}", value);
        properties_.quality_vs_speed = value;
        return {};
    case CodecProperty::BPictureCount:
        properties_.b_pictures = value;
        return {};
    case CodecProperty::LowLatencyMode:
        properties_.low_latency = value != 0;
        return {};
    case CodecProperty::GopSize:
        properties_.gop = value;
        return {};
    case CodecProperty::ForceKeyFrame:
        // Held outside `properties_`, so asking for a keyframe does not make two sets of
        // properties compare unequal.
        force_keyframe_ = value != 0;
        return {};
    }
    return fail("{} has no such property", name_);
}

Status PictureEncoder::set_device_manager(std::shared_ptr<EncoderDeviceManager>) {
    return fail("{} takes no pictures on a graphics device", name_);
}

Status PictureEncoder::set_output_type(const EncoderMediaType& type) {
    if (auto usable = check_running(); !usable) return usable;
    if (type.subtype != EncoderSubtype::Hevc) return fail("{} gives only HEVC", name_);
    // Chroma is stored at half the width and height, so both sides must be even: 1919x1080 is
    // refused. This also keeps the size worked out in picture_bytes() exact.
    if (type.width == 0 || type.height == 0 || type.width % 2 != 0 || type.height % 2 != 0) {
        return fail("{} takes no pictures of {}x{}", name_, type.width, type.height);
    }
    if (type.frames_per_second == 0) return fail("a frame rate of 0");
    // A type without a profile passes, and set_input_type() then treats it like Main.
    if (type.profile && *type.profile != kProfileMain && *type.profile != kProfileMain10) {
        return fail("{} has no HEVC profile {}", name_, *type.profile);
    }
    output_ = type;
    return {};
}

Status PictureEncoder::set_input_type(const EncoderMediaType& type) {
    if (auto usable = check_running(); !usable) return usable;
    if (!output_) return fail("the output type comes first");
    if (type.subtype == EncoderSubtype::Hevc) return fail("{} takes pictures, not HEVC", name_);
    const bool ten_bits = type.subtype == EncoderSubtype::P010;
    // An empty profile compares unequal to Main 10, so it goes with 8-bit pictures; P010 needs
    // Main 10 named outright.
    if (ten_bits != (output_->profile == kProfileMain10)) {
        return fail("{} pictures do not make HEVC {}", ten_bits ? "P010" : "NV12", ten_bits ? "Main" : "Main 10");
    }
    if (type.width != output_->width || type.height != output_->height) {
        return fail("pictures of {}x{} for a stream of {}x{}", type.width, type.height, output_->width,
                    output_->height);
    }
    // Stored first because open() takes no arguments and finds both types in the members. It stays
    // set if open() fails, so is_open(), not `input_`, tells whether the encoder runs.
    input_ = type;
    return open();
}

Result<EncoderStreamInfo> PictureEncoder::output_stream_info() {
    if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
    // With this flag the caller need not bring a buffer, and process_output() ignores one it is
    // given.
    return EncoderStreamInfo{.flags = kOutputProvidesSamples, .size = 0};
}

Result<EncoderMediaType> PictureEncoder::output_current_type() {
    if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
    if (!output_ || !is_open()) return fail("no output type is set");
    // A copy, so the parameter sets go to the caller and `output_` stays as it was set.
    EncoderMediaType type = *output_;
    type.sequence_header = sequence_header();
    return type;
}

std::optional<EncoderMediaType> PictureEncoder::output_available_type(std::uint32_t index) {
    // Just one type is on offer, and index 0 too gives nothing until the encoder is open.
    if (index != 0) return std::nullopt;
    auto current = output_current_type();
    if (!current) return std::nullopt;
    return std::move(*current);
}

Status PictureEncoder::process_message(TransformMessage message) {
    if (auto usable = check_running(); !usable) return usable;
    if (message == TransformMessage::CommandFlush) {
        // Clearing the queue alone would not do: the next process_output() would still encode the
        // picture taken before the flush.
        drop_taken();
        outputs_.clear();
    }
    if (message == TransformMessage::CommandDrain) return drain();
    return {};
}

Result<EncoderOutput> PictureEncoder::process_output(std::optional<std::vector<std::uint8_t>>) {
    if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
    if (auto encoded = encode_taken(); !encoded) return fail(std::move(encoded.error()));
    // Having no access unit ready is not a failure, so the caller gets a default result.
    if (outputs_.empty()) return EncoderOutput{};
    EncoderOutput output{.status = EncoderOutput::Status::Sample, .sample = std::move(outputs_.front())};
    outputs_.pop_front();
    return output;
}

Status PictureEncoder::check_running() const {
    if (shut_down_) return fail("{} was shut down", name_);
    return {};
}

Result<std::vector<std::uint8_t>*> PictureEncoder::picture_bytes(EncoderInputSample& sample) const {
    if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
    if (!input_) return fail("{} has no input type", name_);
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&sample.picture);
    if (!bytes) return fail("{} takes no pictures on a graphics device", name_);
    const bool ten_bits = input_->subtype == EncoderSubtype::P010;
    // P010 has two bytes a sample, NV12 one, and chroma adds half the luma size again. At
    // 1920x1080 that is 3,110,400 bytes for NV12 and 6,220,800 for P010, with no padding between
    // rows.
    const std::size_t row_bytes = std::size_t{input_->width} << (ten_bits ? 1 : 0);
    if (bytes->size() != row_bytes * input_->height * 3 / 2) {
        return fail("a picture of {} bytes is not {}x{}", bytes->size(), input_->width, input_->height);
    }
    // Points into the caller's sample, so it is good only while that sample keeps its vector.
    return bytes;
}

std::uint32_t PictureEncoder::mean_rate() const {
    // `output_` is read even when the property is set, so an output type must be there before this
    // is called.
    return properties_.mean_bitrate.value_or(output_->average_bitrate.value_or(0));
}

}  // namespace corvane::platform

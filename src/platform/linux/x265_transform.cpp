#include "linux/x265_transform.hpp"

#include <deque>
#include <optional>
#include <string_view>
#include <utility>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixfmt.h>
}

#include "corvane/base/log.hpp"
#include "linux/codec_pointers.hpp"
#include "linux/encoder_pictures.hpp"
#include "linux/kept_x265.hpp"
#include "linux/open_x265.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kEncoderLog = "corvane::encoder";

struct PoolDeleter {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
using BufferPool = std::unique_ptr<AVBufferPool, PoolDeleter>;

// The codec properties as last set; the encoder runs with the values in force at each picture.
struct Properties {
    std::optional<std::uint32_t> mean_bitrate{};
    std::optional<std::uint32_t> buffer_bytes{};
    std::optional<std::uint32_t> quality_vs_speed{};
    std::optional<std::uint32_t> b_pictures{};
    std::optional<std::uint32_t> gop{};
    bool low_latency = false;
};

class X265Transform final : public EncoderTransform, public TransformAttributes, public CodecApi {
public:
    TransformAttributes* attributes() override { return this; }
    CodecApi* codec_api() override { return this; }
    std::shared_ptr<EncoderEvents> events() override { return nullptr; }

    std::optional<std::uint32_t> get_uint32(TransformAttribute attribute) override {
        if (attribute == TransformAttribute::LowLatency) return low_latency_attribute_ ? 1 : 0;
        return std::nullopt;
    }

    Status set_uint32(TransformAttribute attribute, std::uint32_t value) override {
        if (attribute != TransformAttribute::LowLatency) return fail("libx265 has no such attribute");
        low_latency_attribute_ = value != 0;
        return {};
    }

    Status set_value(CodecProperty property, std::uint32_t value) override {
        switch (property) {
        case CodecProperty::RateControlMode:
            // A peak above the mean would not survive a change of rate in place.
            if (value != kRateControlCbr) return fail("libx265 has no rate control mode {} here", value);
            return {};
        case CodecProperty::MeanBitRate:
            if (value == 0) return fail("a bitrate of 0");
            properties_.mean_bitrate = value;
            return {};
        case CodecProperty::MaxBitRate:
            return {};  // a constant rate's peak is its mean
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
            force_keyframe_ = value != 0;
            return {};
        }
        return fail("libx265 has no such property");
    }

    Status set_device_manager(std::shared_ptr<EncoderDeviceManager>) override {
        return fail("libx265 takes no pictures on a graphics device");
    }

    Status set_output_type(const EncoderMediaType& type) override {
        if (auto usable = check_running(); !usable) return usable;
        if (type.subtype != EncoderSubtype::Hevc) return fail("libx265 gives only HEVC");
        if (type.width == 0 || type.height == 0 || type.width % 2 != 0 || type.height % 2 != 0) {
            return fail("libx265 takes no pictures of {}x{}", type.width, type.height);
        }
        if (type.frames_per_second == 0) return fail("a frame rate of 0");
        if (type.profile && *type.profile != kProfileMain && *type.profile != kProfileMain10) {
            return fail("libx265 has no HEVC profile {}", *type.profile);
        }
        output_ = type;
        return {};
    }

    // Opens the encoder: with both types known, nothing about the stream is left open.
    Status set_input_type(const EncoderMediaType& type) override {
        if (auto usable = check_running(); !usable) return usable;
        if (!output_) return fail("the output type comes first");
        if (type.subtype == EncoderSubtype::Hevc) return fail("libx265 takes pictures, not HEVC");
        const bool ten_bits = type.subtype == EncoderSubtype::P010;
        if (ten_bits != (output_->profile == kProfileMain10)) {
            return fail("{} pictures do not make HEVC {}", ten_bits ? "P010" : "NV12", ten_bits ? "Main" : "Main 10");
        }
        if (type.width != output_->width || type.height != output_->height) {
            return fail("pictures of {}x{} for a stream of {}x{}", type.width, type.height, output_->width,
                        output_->height);
        }
        input_ = type;
        return open_encoder();
    }

    Result<EncoderStreamInfo> output_stream_info() override {
        if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
        return EncoderStreamInfo{.flags = kOutputProvidesSamples, .size = 0};
    }

    Result<EncoderMediaType> output_current_type() override {
        if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
        if (!output_ || !encoder_) return fail("no output type is set");
        EncoderMediaType type = *output_;
        type.sequence_header = encoder_->headers();
        return type;
    }

    std::optional<EncoderMediaType> output_available_type(std::uint32_t index) override {
        if (index != 0) return std::nullopt;
        auto current = output_current_type();
        if (!current) return std::nullopt;
        return std::move(*current);
    }

    Status process_message(TransformMessage message) override {
        if (auto usable = check_running(); !usable) return usable;
        if (message == TransformMessage::CommandFlush) {
            taken_.reset();
            outputs_.clear();
        }
        if (message == TransformMessage::CommandDrain) return drain();
        return {};
    }

    Status process_input(EncoderInputSample sample) override {
        if (auto usable = check_running(); !usable) return usable;
        if (!input_) return fail("libx265 has no input type");
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&sample.picture);
        if (!bytes) return fail("libx265 takes no pictures on a graphics device");
        const bool ten_bits = input_->subtype == EncoderSubtype::P010;
        const std::size_t row_bytes = std::size_t{input_->width} << (ten_bits ? 1 : 0);
        if (bytes->size() != row_bytes * input_->height * 3 / 2) {
            return fail("a picture of {} bytes is not {}x{}", bytes->size(), input_->width, input_->height);
        }
        if (auto encoded = encode_taken(); !encoded) return encoded;
        // A drained or failed encoder takes no more pictures, and settings other than the rate
        // are the encoder's own: either way another encoder takes this picture, which as its
        // first is a keyframe. What the old one still holds (look-ahead) comes out before it goes.
        if (!encoder_ || !encoder_->takes_pictures() || !(encoder_->setup() == setup()) ||
            (rate() != encoder_->bits_per_second() && !encoder_->rate_in_place())) {
            if (encoder_ && encoder_->holds_pictures()) {
                if (auto held = drain(); !held) return held;
            }
            if (auto opened = open_encoder(); !opened) return opened;
            force_keyframe_ = true;
        }
        const bool keyframe = std::exchange(force_keyframe_, false);
        if (rate() != encoder_->bits_per_second()) {
            encoder_->set_rate(rate());
            log::debug(kEncoderLog, "encoder: libx265 at {} kbps from the next picture, in place", rate() / 1000);
        }
        auto picture = picture_frame(std::move(*bytes));
        if (!picture) return fail(std::move(picture.error()));
        taken_ = Taken{.picture = std::move(*picture),
                       .pts = pts_offset_ + av_rescale_q(sample.time, AVRational{1, 10'000'000},
                                                         AVRational{1, static_cast<int>(input_->frames_per_second)}),
                       .keyframe = keyframe};
        return {};
    }

    // Encoded when its output is asked for, as a transform does its work in ProcessOutput: the
    // time from taking a picture to giving its access unit is then the encoding's.
    Result<EncoderOutput> process_output(std::optional<std::vector<std::uint8_t>>) override {
        if (auto usable = check_running(); !usable) return fail(std::move(usable.error()));
        if (auto encoded = encode_taken(); !encoded) return fail(std::move(encoded.error()));
        if (outputs_.empty()) return EncoderOutput{};
        EncoderOutput output{.status = EncoderOutput::Status::Sample, .sample = std::move(outputs_.front())};
        outputs_.pop_front();
        return output;
    }

    void shutdown() override {
        shut_down_ = true;
        taken_.reset();
        outputs_.clear();
        keep_for_the_next_stream();
        encoder_.reset();
        frame_.reset();
    }

private:
    struct Taken {
        OwnedFrame picture;
        std::int64_t pts = 0;
        bool keyframe = false;
    };

    Status check_running() const {
        if (shut_down_) return fail("libx265 was shut down");
        return {};
    }

    std::uint32_t rate() const { return properties_.mean_bitrate.value_or(output_->average_bitrate.value_or(0)); }

    X265Setup setup() const {
        return X265Setup{
            .width = output_->width,
            .height = output_->height,
            .frames_per_second = output_->frames_per_second,
            .ten_bits = input_->subtype == EncoderSubtype::P010,
            .quality_vs_speed = properties_.quality_vs_speed,
            .low_latency = properties_.low_latency,
            .gop = properties_.gop,
            .b_pictures = properties_.b_pictures,
            .primaries = output_->primaries,
            .transfer_function = output_->transfer_function,
            .yuv_matrix = output_->yuv_matrix,
            .nominal_range = output_->nominal_range ? output_->nominal_range : input_->nominal_range,
        };
    }

    // The encoder asked for now: the one kept with these settings, else a new one.
    Status open_encoder() {
        keep_for_the_next_stream();
        encoder_.reset();
        frame_.reset();
        const X265Setup wanted = setup();
        if (auto kept = take_x265(wanted, rate())) {
            log::debug(kEncoderLog, "encoder: libx265 taken over from the stream before");
            encoder_ = std::move(kept);
            pts_offset_ = encoder_->next_pts();
            // Its last stream's pictures are not this one's: this stream starts at a keyframe,
            // an IDR picture with the parameter sets, as an encoder's first picture is.
            force_keyframe_ = true;
            return {};
        }
        // Without a size, one second of the rate.
        const std::uint32_t buffer_bits = properties_.buffer_bytes ? *properties_.buffer_bytes * 8 : rate();
        auto opened = OpenX265::open(wanted, rate(), buffer_bits);
        if (!opened) return fail(std::move(opened.error()));
        encoder_ = std::move(*opened);
        pts_offset_ = 0;
        return {};
    }

    // Hands the open encoder on for a later stream with the same settings, when it can start one
    // as a new encoder would: it holds no picture of this stream, it was not drained to its end,
    // and nothing in it failed.
    void keep_for_the_next_stream() {
        if (!encoder_ || !encoder_->reusable()) return;
        keep_x265(std::move(encoder_));
        log::debug(kEncoderLog, "encoder: libx265 kept for the next stream with its settings");
    }

    // The picture as libx265 takes it, in 4:2:0 planes: 8-bit luma lent as it is, with the chroma
    // pairs split into a pooled buffer; 10-bit values moved to the low bits of a reused frame.
    Result<OwnedFrame> picture_frame(std::vector<std::uint8_t> bytes) {
        const bool ten_bits = input_->subtype == EncoderSubtype::P010;
        if (!ten_bits) {
            if (!chroma_pool_) {
                chroma_pool_.reset(av_buffer_pool_init(std::size_t{input_->width / 2} * (input_->height / 2) * 2,
                                                       av_buffer_alloc));
            }
            OwnedFrame lent = lend_picture(std::move(bytes), input_->width, input_->height, false,
                                           AV_PIX_FMT_YUV420P, chroma_pool_.get());
            if (!lent) return fail("no frame for the picture");
            return lent;
        }
        if (!frame_) {
            frame_.reset(av_frame_alloc());
            if (!frame_) return fail("no frame for the picture");
            frame_->format = AV_PIX_FMT_YUV420P10LE;
            frame_->width = static_cast<int>(input_->width);
            frame_->height = static_cast<int>(input_->height);
            if (av_frame_get_buffer(frame_.get(), 0) < 0) {
                frame_.reset();
                return fail("no frame for the picture");
            }
        }
        const PackedPicture picture{.bytes = bytes,
                                    .width = input_->width,
                                    .height = input_->height,
                                    .row_pitch = std::size_t{input_->width} << 1,
                                    .ten_bits = true};
        copy_picture(picture, *frame_);
        OwnedFrame reference(av_frame_clone(frame_.get()));
        if (!reference) return fail("no frame for the picture");
        return reference;
    }

    // Everything the encoder still holds becomes output. Set up for low latency it holds nothing
    // once its last picture is encoded, but other settings keep pictures for look-ahead.
    Status drain() {
        if (!encoder_ || !encoder_->takes_pictures()) return {};
        if (auto encoded = encode_taken(); !encoded) return encoded;
        auto held = encoder_->flush();
        if (!held) return fail(std::move(held.error()));
        for (auto& sample : *held) outputs_.push_back(std::move(sample));
        return {};
    }

    // Encodes the picture taken last, if it is not encoded yet.
    Status encode_taken() {
        std::optional<Taken> taken = std::exchange(taken_, std::nullopt);
        if (!taken || !encoder_) return {};
        auto encoded = encoder_->encode(*taken->picture, taken->pts, taken->keyframe);
        if (!encoded) return fail(std::move(encoded.error()));
        if (*encoded) outputs_.push_back(std::move(**encoded));
        return {};
    }

    Properties properties_;
    bool low_latency_attribute_ = false;
    bool force_keyframe_ = false;
    bool shut_down_ = false;
    std::optional<EncoderMediaType> output_;
    std::optional<EncoderMediaType> input_;
    std::unique_ptr<OpenX265> encoder_;
    std::int64_t pts_offset_ = 0;
    OwnedFrame frame_;  // the 10-bit pictures' planes, reused once libx265 has copied them
    BufferPool chroma_pool_;
    std::optional<Taken> taken_;
    std::deque<EncoderOutputSample> outputs_;
};

}  // namespace

std::unique_ptr<EncoderTransform> make_x265_transform() { return std::make_unique<X265Transform>(); }

}  // namespace corvane::platform

#include "linux/x265_transform.hpp"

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
#include "linux/picture_encoder.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kEncoderLog = "corvane::encoder";

struct PoolDeleter {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
using BufferPool = std::unique_ptr<AVBufferPool, PoolDeleter>;

class X265Transform final : public PictureEncoder {
public:
    X265Transform() : PictureEncoder("libx265") {}

    Status process_input(EncoderInputSample sample) override {
        auto bytes = picture_bytes(sample);
        if (!bytes) return fail(std::move(bytes.error()));
        if (auto encoded = encode_taken(); !encoded) return encoded;
        // A drained or failed encoder takes no more pictures, and settings other than the rate
        // are the encoder's own: either way another encoder takes this picture, which as its
        // first is a keyframe. What the old one still holds (look-ahead) comes out before it goes.
        if (!encoder_ || !encoder_->takes_pictures() || !(encoder_->setup() == setup()) ||
            (mean_rate() != encoder_->bits_per_second() && !encoder_->rate_in_place())) {
            if (encoder_ && encoder_->holds_pictures()) {
                if (auto held = drain(); !held) return held;
            }
            if (auto opened = open(); !opened) return opened;
            force_keyframe_ = true;
        }
        const bool keyframe = std::exchange(force_keyframe_, false);
        if (mean_rate() != encoder_->bits_per_second()) {
            encoder_->set_rate(mean_rate());
            log::debug(kEncoderLog, "encoder: libx265 at {} kbps from the next picture, in place", mean_rate() / 1000);
        }
        auto picture = picture_frame(std::move(**bytes));
        if (!picture) return fail(std::move(picture.error()));
        taken_ = Taken{.picture = std::move(*picture),
                       .pts = pts_offset_ + av_rescale_q(sample.time, AVRational{1, 10'000'000},
                                                         AVRational{1, static_cast<int>(input_->frames_per_second)}),
                       .keyframe = keyframe};
        return {};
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

    Status take_rate_control(std::uint32_t mode) override {
        // A peak above the mean would not survive a change of rate in place; a constant rate's
        // peak is its mean.
        if (mode != kRateControlCbr) return fail("libx265 has no rate control mode {} here", mode);
        return {};
    }

    bool is_open() const override { return encoder_ != nullptr; }
    std::vector<std::uint8_t> sequence_header() const override { return encoder_->headers(); }
    void drop_taken() override { taken_.reset(); }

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
    Status open() override {
        keep_for_the_next_stream();
        encoder_.reset();
        frame_.reset();
        const X265Setup wanted = setup();
        if (auto kept = take_x265(wanted, mean_rate())) {
            log::debug(kEncoderLog, "encoder: libx265 taken over from the stream before");
            encoder_ = std::move(kept);
            pts_offset_ = encoder_->next_pts();
            // Its last stream's pictures are not this one's: this stream starts at a keyframe,
            // an IDR picture with the parameter sets, as an encoder's first picture is.
            force_keyframe_ = true;
            return {};
        }
        // Without a size, one second of the rate.
        const std::uint32_t buffer_bits = properties_.buffer_bytes ? *properties_.buffer_bytes * 8 : mean_rate();
        auto opened = OpenX265::open(wanted, mean_rate(), buffer_bits);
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
    Status drain() override {
        if (!encoder_ || !encoder_->takes_pictures()) return {};
        if (auto encoded = encode_taken(); !encoded) return encoded;
        auto held = encoder_->flush();
        if (!held) return fail(std::move(held.error()));
        for (auto& sample : *held) outputs_.push_back(std::move(sample));
        return {};
    }

    // Encodes the picture taken last, if it is not encoded yet.
    Status encode_taken() override {
        std::optional<Taken> taken = std::exchange(taken_, std::nullopt);
        if (!taken || !encoder_) return {};
        auto encoded = encoder_->encode(*taken->picture, taken->pts, taken->keyframe);
        if (!encoded) return fail(std::move(encoded.error()));
        if (*encoded) outputs_.push_back(std::move(**encoded));
        return {};
    }

    std::unique_ptr<OpenX265> encoder_;
    std::int64_t pts_offset_ = 0;
    OwnedFrame frame_;  // the 10-bit pictures' planes, reused once libx265 has copied them
    BufferPool chroma_pool_;
    std::optional<Taken> taken_;
};

}  // namespace

std::unique_ptr<EncoderTransform> make_x265_transform() { return std::make_unique<X265Transform>(); }

}  // namespace corvane::platform

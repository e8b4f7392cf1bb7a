#include "linux/avcodec_encoder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "linux/encoder_pictures.hpp"
#include "linux/picture_encoder.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace corvane::platform {

namespace {

struct BufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct PoolDeleter {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
using Frame = OwnedFrame;
using BufferRef = std::unique_ptr<AVBufferRef, BufferDeleter>;
using BufferPool = std::unique_ptr<AVBufferPool, PoolDeleter>;

std::string av_error_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return fmt::format("{} (libav error {})", text.data(), code);
}

Error av_error(std::string_view what, int code) { return Error(std::string(what), {av_error_text(code)}); }

using Properties = PictureEncoderProperties;

bool supports_format(const AVCodec& codec, AVPixelFormat format) {
    for (const AVPixelFormat* each = codec.pix_fmts; each && *each != AV_PIX_FMT_NONE; ++each) {
        if (*each == format) return true;
    }
    return false;
}

// How pictures reach the encoder: the format it is opened with, the format the pictures are
// copied into, and for an encoder that takes only frames of its hardware, the hardware's kind.
struct FormatChoice {
    AVPixelFormat codec_format = AV_PIX_FMT_NONE;
    AVPixelFormat picture_format = AV_PIX_FMT_NONE;
    std::optional<AVHWDeviceType> device_type;
};

std::optional<FormatChoice> choose_format(const AVCodec& codec, bool ten_bits) {
    const AVPixelFormat two_planes = ten_bits ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    const AVPixelFormat three_planes = ten_bits ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    if (supports_format(codec, two_planes)) return FormatChoice{two_planes, two_planes, std::nullopt};
    if (supports_format(codec, three_planes)) return FormatChoice{three_planes, three_planes, std::nullopt};
    for (int index = 0;; ++index) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(&codec, index);
        if (!config) break;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) == 0) continue;
        if (!supports_format(codec, config->pix_fmt)) continue;
        return FormatChoice{config->pix_fmt, two_planes, config->device_type};
    }
    return std::nullopt;
}

// NVENC's presets from fastest to slowest.
constexpr std::array<const char*, 7> kNvencPresets = {"p1", "p2", "p3", "p4", "p5", "p6", "p7"};

template <std::size_t N>
const char* preset_for(const std::array<const char*, N>& presets, std::optional<std::uint32_t> quality_vs_speed) {
    const std::uint32_t quality = std::min<std::uint32_t>(quality_vs_speed.value_or(0), 100);
    return presets[std::min<std::size_t>(N - 1, quality * N / 101)];
}

void set_option(AVCodecContext& context, const char* key, const std::string& value) {
    // An option a build of the encoder lacks leaves its default in place.
    av_opt_set(context.priv_data, key, value.c_str(), 0);
}

struct RateSettings {
    std::int64_t mean = 0;  // bits per second
    std::int64_t peak = 0;
    std::int64_t buffer = 0;  // bits
};

RateSettings rate_settings(const Properties& properties, const EncoderMediaType& output) {
    RateSettings rate;
    rate.mean = properties.mean_bitrate.value_or(output.average_bitrate.value_or(0));
    rate.peak = properties.rate_control == kRateControlCbr ? rate.mean
                                                           : properties.max_bitrate.value_or(rate.mean + rate.mean / 2);
    // Without a size, one second of the peak rate.
    rate.buffer = properties.buffer_bytes ? std::int64_t{*properties.buffer_bytes} * 8 : rate.peak;
    return rate;
}

void set_hardware_options(AVCodecContext& context, std::string_view codec_name, const Properties& properties,
                          const EncoderMediaType& output) {
    const bool cbr = properties.rate_control == kRateControlCbr;
    if (codec_name == "hevc_nvenc") {
        set_option(context, "preset", preset_for(kNvencPresets, properties.quality_vs_speed));
        set_option(context, "rc", cbr ? "cbr" : "vbr");
        if (properties.low_latency) {
            set_option(context, "tune", "ull");
            set_option(context, "zerolatency", "1");
            set_option(context, "delay", "0");
        }
        set_option(context, "forced-idr", "1");
        if (output.profile == kProfileMain10) set_option(context, "profile", "main10");
    } else if (codec_name == "hevc_vaapi") {
        set_option(context, "rc_mode", cbr ? "CBR" : "VBR");
    }
}

int colour_value(std::optional<std::uint32_t> value, int fallback) {
    return value ? static_cast<int>(*value) : fallback;
}

void set_colour(AVCodecContext& context, const EncoderMediaType& output, std::optional<std::uint32_t> input_range) {
    // Media Foundation's numbers for these values differ from the codec's own.
    context.color_primaries = output.primaries == kPrimariesBt2020 ? AVCOL_PRI_BT2020 : AVCOL_PRI_UNSPECIFIED;
    context.color_trc = output.transfer_function == kTransferSmpte2084 ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_UNSPECIFIED;
    context.colorspace = output.yuv_matrix == kMatrixBt2020 ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_UNSPECIFIED;
    // An SDR stream names its range on the pictures alone.
    context.color_range = colour_value(output.nominal_range ? output.nominal_range : input_range, 0) ==
                                  static_cast<int>(kNominalRange16To235)
                              ? AVCOL_RANGE_MPEG
                              : AVCOL_RANGE_UNSPECIFIED;
}

struct OpenEncoder {
    CodecContext context;
    AVPixelFormat picture_format = AV_PIX_FMT_NONE;
    BufferRef hardware_frames;  // the hardware's picture pool, for an encoder that takes only those
};

std::atomic<std::uint64_t> encoders_opened{0};

// VAAPI reaches the graphics card through its DRM render node alone. Left to choose, libavutil
// falls back to an X display of libva's own when no render node answers: one that opens and
// closes outside the process's turn for X displays, and ends the process when the desktop's X
// server goes away.
Result<BufferRef> open_hardware_device(AVHWDeviceType type) {
    AVDictionary* options = nullptr;
    if (type == AV_HWDEVICE_TYPE_VAAPI) av_dict_set(&options, "connection_type", "drm", 0);
    AVBufferRef* device = nullptr;
    const int status = av_hwdevice_ctx_create(&device, type, nullptr, options, 0);
    av_dict_free(&options);
    if (status < 0) return fail(av_error("the encoder's hardware did not open", status));
    return BufferRef(device);
}

Result<BufferRef> make_hardware_frames(AVHWDeviceType type, AVPixelFormat hardware_format,
                                       AVPixelFormat picture_format, const EncoderMediaType& output) {
    auto opened = open_hardware_device(type);
    if (!opened) return std::unexpected(std::move(opened.error()));
    AVBufferRef* device = opened->get();
    BufferRef frames(av_hwframe_ctx_alloc(device));
    if (!frames) return fail("no picture pool for the encoder's hardware");
    auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
    pool->format = hardware_format;
    pool->sw_format = picture_format;
    pool->width = static_cast<int>(output.width);
    pool->height = static_cast<int>(output.height);
    pool->initial_pool_size = 4;
    if (const int status = av_hwframe_ctx_init(frames.get()); status < 0) {
        return fail(av_error("no picture pool for the encoder's hardware", status));
    }
    return frames;
}

Result<OpenEncoder> open_encoder(const AVCodec& codec, const Properties& properties, const EncoderMediaType& output,
                                 const EncoderMediaType& input, bool quiet) {
    const bool ten_bits = input.subtype == EncoderSubtype::P010;
    const auto format = choose_format(codec, ten_bits);
    if (!format) return fail("{} takes no {} pictures", codec.name, ten_bits ? "10-bit" : "8-bit");
    OpenEncoder open;
    open.picture_format = format->picture_format;
    open.context.reset(avcodec_alloc_context3(&codec));
    if (!open.context) return fail("no codec context for {}", codec.name);
    AVCodecContext& context = *open.context;
    if (quiet) context.log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    context.width = static_cast<int>(output.width);
    context.height = static_cast<int>(output.height);
    context.pix_fmt = format->codec_format;
    context.time_base = {1, static_cast<int>(output.frames_per_second)};
    context.framerate = {static_cast<int>(output.frames_per_second), 1};
    context.sample_aspect_ratio = {1, 1};
    // The parameter sets also apart from the stream, for the output type's sequence header.
    context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const auto rate = rate_settings(properties, output);
    context.bit_rate = rate.mean;
    context.rc_max_rate = rate.peak;
    context.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate.buffer, INT32_MAX));
    if (properties.gop) context.gop_size = properties.gop == kUnlimitedGop ? -1 : static_cast<int>(*properties.gop);
    if (properties.b_pictures) context.max_b_frames = static_cast<int>(*properties.b_pictures);
    set_colour(context, output, input.nominal_range);
    set_hardware_options(context, codec.name, properties, output);
    if (format->device_type) {
        auto frames = make_hardware_frames(*format->device_type, format->codec_format, format->picture_format, output);
        if (!frames) return fail(std::move(frames.error()));
        open.hardware_frames = std::move(*frames);
        context.hw_frames_ctx = av_buffer_ref(open.hardware_frames.get());
    }
    if (const int status = avcodec_open2(&context, &codec, nullptr); status < 0) {
        return fail(av_error(fmt::format("{} did not open", codec.name), status));
    }
    encoders_opened.fetch_add(1, std::memory_order_relaxed);
    return open;
}

class AvcodecEncoder final : public PictureEncoder {
public:
    explicit AvcodecEncoder(const AVCodec& codec) : PictureEncoder(codec.name), codec_(codec), packet_(av_packet_alloc()) {}

    Status process_input(EncoderInputSample sample) override {
        auto bytes = picture_bytes(sample);
        if (!bytes) return fail(std::move(bytes.error()));
        if (!is_open()) return fail("{} has no input type", codec_.name);
        if (auto encoded = encode_taken(); !encoded) return encoded;
        bool keyframe = std::exchange(force_keyframe_, false);
        const bool drained = std::exchange(drained_, false);
        if (!drained && properties_ != opened_with_ && rates_in_place()) {
            take_rates();
        } else if (drained || properties_ != opened_with_) {
            // A drained encoder takes no more pictures, and a changed rate control takes effect
            // at once: either way the encoder opens again for this picture, which as a new
            // encoder's first is a keyframe. What the old one still holds (look-ahead) comes out
            // before it goes.
            if (!drained) {
                if (auto held = drain(); !held) return held;
                drained_ = false;
            }
            if (auto reopened = open(); !reopened) return reopened;
            keyframe = true;
        }
        auto frame = picture_frame(std::move(**bytes));
        if (!frame) return fail(std::move(frame.error()));
        (*frame)->pts =
            av_rescale_q(sample.time, AVRational{1, 10'000'000}, open_.context->time_base);
        (*frame)->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        taken_ = *frame;
        return {};
    }

    void shutdown() override {
        shut_down_ = true;
        taken_ = nullptr;
        open_ = {};
        frame_.reset();
        lent_frame_.reset();
        hardware_frame_.reset();
        outputs_.clear();
    }

private:
    Status take_rate_control(std::uint32_t mode) override {
        if (mode != kRateControlCbr && mode != kRateControlPeakConstrainedVbr) {
            return fail("{} has no rate control mode {}", codec_.name, mode);
        }
        return {};
    }

    bool is_open() const override { return open_.context != nullptr; }

    std::vector<std::uint8_t> sequence_header() const override {
        const AVCodecContext& context = *open_.context;
        if (!context.extradata || context.extradata_size <= 0) return {};
        return {context.extradata, context.extradata + context.extradata_size};
    }

    void drop_taken() override {
        taken_ = nullptr;
        lent_frame_.reset();
    }

    Status open() override {
        taken_ = nullptr;
        open_ = {};
        frame_.reset();
        lent_frame_.reset();
        hardware_frame_.reset();
        auto opened = open_encoder(codec_, properties_, *output_, *input_, false);
        if (!opened) return fail(std::move(opened.error()));
        open_ = std::move(*opened);
        opened_with_ = properties_;
        return {};
    }

    // Whether the open encoder takes new rates as it runs: FFmpeg's NVENC encoder hands a changed
    // bit rate, peak or buffer to the driver's reconfiguration at the next picture (on a card that
    // offers dynamic bit rates; FFmpeg makes that picture an IDR). Its VAAPI and Quick Sync
    // encoders read them only as they open.
    bool rates_in_place() const {
        if (std::string_view(codec_.name) != "hevc_nvenc") return false;
        Properties rates_apart = properties_;
        rates_apart.mean_bitrate = opened_with_.mean_bitrate;
        rates_apart.max_bitrate = opened_with_.max_bitrate;
        rates_apart.buffer_bytes = opened_with_.buffer_bytes;
        return rates_apart == opened_with_;
    }

    void take_rates() {
        const auto rate = rate_settings(properties_, *output_);
        open_.context->bit_rate = rate.mean;
        open_.context->rc_max_rate = rate.peak;
        open_.context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate.buffer, INT32_MAX));
        opened_with_ = properties_;
    }

    // The picture in a frame the encoder takes: its own bytes where the encoder takes them as they
    // are (libavcodec holds a reference to them until the encoder is done), else copied into a
    // reused frame of the encoder's format; for a hardware encoder then uploaded into one of its own.
    Result<AVFrame*> picture_frame(std::vector<std::uint8_t> bytes) {
        const bool ten_bits = input_->subtype == EncoderSubtype::P010;
        if (!open_.hardware_frames && picture_lendable(open_.picture_format, ten_bits)) {
            if (!chroma_pool_) {
                chroma_pool_.reset(av_buffer_pool_init(std::size_t{input_->width / 2} * (input_->height / 2) * 2,
                                                       av_buffer_alloc));
            }
            lent_frame_ = lend_picture(std::move(bytes), input_->width, input_->height, ten_bits,
                                       open_.picture_format, chroma_pool_.get());
            if (!lent_frame_) return fail("no frame for the picture");
            return lent_frame_.get();
        }
        const PackedPicture picture{.bytes = bytes,
                                    .width = input_->width,
                                    .height = input_->height,
                                    .row_pitch = std::size_t{input_->width} << (ten_bits ? 1 : 0),
                                    .ten_bits = ten_bits};
        if (!frame_) {
            frame_.reset(av_frame_alloc());
            if (!frame_) return fail("no frame for the picture");
            frame_->format = open_.picture_format;
            frame_->width = static_cast<int>(picture.width);
            frame_->height = static_cast<int>(picture.height);
            if (const int status = av_frame_get_buffer(frame_.get(), 0); status < 0) {
                frame_.reset();
                return fail(av_error("no frame for the picture", status));
            }
        }
        if (const int status = av_frame_make_writable(frame_.get()); status < 0) {
            return fail(av_error("no frame for the picture", status));
        }
        copy_picture(picture, *frame_);
        if (!open_.hardware_frames) return frame_.get();

        hardware_frame_.reset(av_frame_alloc());
        if (!hardware_frame_) return fail("no frame for the picture");
        if (const int status = av_hwframe_get_buffer(open_.hardware_frames.get(), hardware_frame_.get(), 0);
            status < 0) {
            return fail(av_error("no hardware frame for the picture", status));
        }
        if (const int status = av_hwframe_transfer_data(hardware_frame_.get(), frame_.get(), 0); status < 0) {
            return fail(av_error("the picture did not reach the encoder's hardware", status));
        }
        return hardware_frame_.get();
    }

    // Everything the encoder still holds becomes output. Set up for low latency it holds nothing
    // once its last picture is encoded, but other settings may keep pictures for look-ahead.
    Status drain() override {
        if (!open_.context) return {};
        if (auto encoded = encode_taken(); !encoded) return encoded;
        const int status = avcodec_send_frame(open_.context.get(), nullptr);
        if (status < 0 && status != AVERROR_EOF) return fail(av_error("the encoder did not drain", status));
        drained_ = true;
        return collect_packets();
    }

    // Encodes the picture taken last, if it is not encoded yet.
    Status encode_taken() override {
        AVFrame* frame = std::exchange(taken_, nullptr);
        if (!frame) return {};
        const int status = avcodec_send_frame(open_.context.get(), frame);
        // libavcodec holds its own reference to a lent picture for as long as it needs it.
        lent_frame_.reset();
        if (status < 0) return fail(av_error("the picture was not taken", status));
        return collect_packets();
    }

    Status collect_packets() {
        for (;;) {
            const int status = avcodec_receive_packet(open_.context.get(), packet_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
            if (status < 0) return fail(av_error("the encoder failed", status));
            outputs_.push_back(EncoderOutputSample{
                .bytes = std::vector<std::uint8_t>(packet_->data, packet_->data + packet_->size),
                .clean_point = (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? 1u : 0u,
            });
            av_packet_unref(packet_.get());
        }
    }

    const AVCodec& codec_;
    Properties opened_with_;
    bool drained_ = false;
    OpenEncoder open_;
    Frame frame_;
    Frame lent_frame_;
    Frame hardware_frame_;
    // The picture given last and not yet encoded: one of the frames above.
    AVFrame* taken_ = nullptr;
    BufferPool chroma_pool_;
    Packet packet_;
};

}  // namespace

std::unique_ptr<EncoderTransform> make_avcodec_encoder(const AVCodec& codec) {
    return std::make_unique<AvcodecEncoder>(codec);
}

bool avcodec_encoder_takes_pictures(const AVCodec& codec) { return choose_format(codec, false).has_value(); }

bool avcodec_encoder_is_hardware(const AVCodec& codec) {
    return (codec.capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) != 0;
}

std::uint64_t avcodec_encoders_opened() { return encoders_opened.load(std::memory_order_relaxed); }

bool avcodec_encoder_opens(const AVCodec& codec) {
    const EncoderMediaType output{.subtype = EncoderSubtype::Hevc,
                                  .width = 1280,
                                  .height = 720,
                                  .frames_per_second = 30,
                                  .average_bitrate = 4'000'000,
                                  .profile = kProfileMain};
    const EncoderMediaType input{
        .subtype = EncoderSubtype::Nv12, .width = 1280, .height = 720, .frames_per_second = 30, .default_stride = 1280};
    const Properties properties{.mean_bitrate = 4'000'000, .low_latency = true};
    return open_encoder(codec, properties, output, input, true).has_value();
}

}  // namespace corvane::platform

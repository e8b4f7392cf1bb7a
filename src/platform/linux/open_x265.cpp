#include "linux/open_x265.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <string_view>

#include <x265.h>

#include "corvane/base/log.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kEncoderLog = "corvane::encoder";

std::atomic<std::uint64_t> encoders_opened{0};

// libx265's presets from fastest to slowest, as far as a live stream can go.
constexpr std::array<const char*, 4> kPresets = {"ultrafast", "superfast", "veryfast", "faster"};

// A graphics card's encoder keeps up at any quality; libx265 on the processor does not: already
// its third preset took over half a second a 720p picture where the fastest took 7 ms. So up to
// the middle value (the host's default) it runs its fastest, and only the upper half of the
// scale buys quality with speed.
const char* preset_for(std::optional<std::uint32_t> quality_vs_speed) {
    const std::uint32_t quality = std::min<std::uint32_t>(quality_vs_speed.value_or(0), 100);
    if (quality <= 50) return kPresets[0];
    return kPresets[std::min<std::size_t>(kPresets.size() - 1, 1 + (quality - 51) * (kPresets.size() - 1) / 50)];
}

// x265 counts rates in kilobits.
int kilobits(std::uint64_t bits) {
    return static_cast<int>(std::clamp<std::uint64_t>((bits + 500) / 1000, 1, INT_MAX));
}

// The colour description's values, from the output type's numbering to the stream's own.
constexpr int kUnspecified = 2;
int stream_primaries(std::optional<std::uint32_t> value) { return value == kPrimariesBt2020 ? 9 : kUnspecified; }
int stream_transfer(std::optional<std::uint32_t> value) { return value == kTransferSmpte2084 ? 16 : kUnspecified; }
int stream_matrix(std::optional<std::uint32_t> value) { return value == kMatrixBt2020 ? 9 : kUnspecified; }

void describe_colour(x265_param& param, const X265Setup& setup) {
    // An SDR stream names its range alone; an HDR one its primaries, transfer and matrix too.
    if (setup.nominal_range) {
        param.vui.bEnableVideoSignalTypePresentFlag = 1;
        param.vui.videoFormat = 5;  // unspecified
        param.vui.bEnableVideoFullRangeFlag = setup.nominal_range == kNominalRange16To235 ? 0 : 1;
    }
    if (setup.primaries || setup.transfer_function || setup.yuv_matrix) {
        param.vui.bEnableVideoSignalTypePresentFlag = 1;
        param.vui.bEnableColorDescriptionPresentFlag = 1;
        param.vui.colorPrimaries = stream_primaries(setup.primaries);
        param.vui.transferCharacteristics = stream_transfer(setup.transfer_function);
        param.vui.matrixCoeffs = stream_matrix(setup.yuv_matrix);
    }
}

struct ParamFree {
    const x265_api* api;
    void operator()(x265_param* param) const { api->param_free(param); }
};
using OwnedParam = std::unique_ptr<x265_param, ParamFree>;

// The one zone of an encoder whose rate changes in place: one picture long, so that each
// picture can bring its own rates (see the header).
Status add_rate_zone(x265_param& param) {
    param.reconfigWindowSize = 1;
    param.bResetZoneConfig = 0;
    param.rc.zonefileCount = 1;
    param.rc.zones = x265_zone_alloc(1, 1);
    if (!param.rc.zones) return fail("no memory for libx265's rate zone");
    x265_param& zone = *param.rc.zones[0].zoneParam;
    zone = param;
    zone.rc.zones = nullptr;
    zone.rc.zonefileCount = 0;
    param.rc.zones[0].startFrame = 0;
    return {};
}

// One access unit: the units x265 gave, each behind its start code.
EncoderOutputSample access_unit(const x265_nal* units, std::uint32_t count, const x265_picture& output) {
    EncoderOutputSample sample;
    for (std::uint32_t index = 0; index < count; ++index) {
        sample.bytes.insert(sample.bytes.end(), units[index].payload, units[index].payload + units[index].sizeBytes);
    }
    sample.clean_point = IS_X265_TYPE_I(output.sliceType) ? 1u : 0u;
    return sample;
}

}  // namespace

Result<std::unique_ptr<OpenX265>> OpenX265::open(const X265Setup& setup, std::uint32_t bits_per_second,
                                                 std::uint32_t buffer_bits) {
    const int depth = setup.ten_bits ? 10 : 8;
    const x265_api* api = x265_api_get(depth);
    if (!api) return fail("libx265 has no {}-bit encoder", depth);
    OwnedParam owned(api->param_alloc(), ParamFree{api});
    if (!owned) return fail("no memory for libx265's parameters");
    x265_param& param = *owned;
    if (api->param_default_preset(&param, preset_for(setup.quality_vs_speed),
                                  setup.low_latency ? "zerolatency" : nullptr) < 0) {
        return fail("libx265 has no preset {}", preset_for(setup.quality_vs_speed));
    }
    param.logLevel = X265_LOG_ERROR;
    param.sourceWidth = static_cast<int>(setup.width);
    param.sourceHeight = static_cast<int>(setup.height);
    param.fpsNum = setup.frames_per_second;
    param.fpsDenom = 1;
    param.internalCsp = X265_CSP_I420;
    // Headers again in front of every keyframe, so that a client can start at any of them; and
    // keyframes as IDR pictures rather than open-GOP CRA ones, after which a decoder that starts
    // there may have to drop pictures.
    param.bRepeatHeaders = 1;
    param.bOpenGOP = 0;
    if (setup.gop == kUnlimitedGop) {
        param.keyframeMax = -1;
        param.scenecutThreshold = 0;
    } else if (setup.gop) {
        param.keyframeMax = static_cast<int>(*setup.gop);
    }
    if (setup.b_pictures) param.bframes = static_cast<int>(*setup.b_pictures);
    param.rc.rateControlMode = X265_RC_ABR;
    param.rc.bitrate = kilobits(bits_per_second);
    param.rc.vbvMaxBitrate = param.rc.bitrate;
    param.rc.vbvBufferSize = kilobits(buffer_bits);
    param.rc.bStrictCbr = 1;
    describe_colour(param, setup);
    if (setup.ten_bits && api->param_apply_profile(&param, "main10") < 0) return fail("libx265 has no Main 10");
    if (setup.low_latency) {
        if (auto zone = add_rate_zone(param); !zone) return fail(std::move(zone.error()));
    }
    x265_encoder* encoder = api->encoder_open(&param);
    if (!encoder) return fail("libx265 did not open for {}x{} at {} fps", setup.width, setup.height,
                              setup.frames_per_second);
    encoders_opened.fetch_add(1, std::memory_order_relaxed);
    log::debug(kEncoderLog, "encoder: libx265 opened for {}x{} at {} fps", setup.width, setup.height,
               setup.frames_per_second);
    return std::unique_ptr<OpenX265>(new OpenX265(*api, encoder, setup, bits_per_second));
}

OpenX265::OpenX265(const x265_api& api, x265_encoder* encoder, const X265Setup& setup, std::uint32_t bits_per_second)
    : api_(api), encoder_(encoder), setup_(setup), bits_per_second_(bits_per_second) {}

OpenX265::~OpenX265() {
    api_.encoder_close(encoder_);
    if (zone_rates_) api_.param_free(zone_rates_);
}

std::vector<std::uint8_t> OpenX265::headers() {
    x265_nal* units = nullptr;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;
    if (api_.encoder_headers(encoder_, &units, &count) < 0) return bytes;
    for (std::uint32_t index = 0; index < count; ++index) {
        bytes.insert(bytes.end(), units[index].payload, units[index].payload + units[index].sizeBytes);
    }
    return bytes;
}

Status OpenX265::give_zone() {
    if (!zone_rates_) {
        zone_rates_ = api_.param_alloc();
        if (!zone_rates_) return fail("no memory for libx265's rate zone");
        api_.param_default(zone_rates_);
    }
    x265_param* rates = zone_rates_;
    const int kbps = kilobits(bits_per_second_);
    rates->rc.bitrate = kbps;
    // The zone's peak is counted per zone, one picture here; rounded up, so that it never falls
    // below the mean, which would lower the mean with it.
    rates->rc.vbvMaxBitrate = static_cast<int>((static_cast<std::int64_t>(kbps) + setup_.frames_per_second - 1) /
                                               setup_.frames_per_second);
    double relative_complexity = 1.0;
    x265_zone zone{};
    zone.startFrame = static_cast<int>(pictures_given_);
    zone.zoneParam = rates;
    zone.relativeComplexity = &relative_complexity;
    if (api_.encoder_reconfig_zone(encoder_, &zone) < 0) return fail("libx265 took no rate for the next picture");
    return {};
}

Result<std::optional<EncoderOutputSample>> OpenX265::encode(const AVFrame& picture, std::int64_t pts, bool keyframe) {
    if (broken_ || flushed_) return fail("this libx265 encoder takes no more pictures");
    if (rate_in_place()) {
        if (auto zone = give_zone(); !zone) {
            broken_ = true;
            return fail(std::move(zone.error()));
        }
    }
    x265_picture input{};
    input.bitDepth = setup_.ten_bits ? 10 : 8;
    input.colorSpace = X265_CSP_I420;
    input.forceqp = X265_QP_AUTO;
    input.sliceType = keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    input.pts = pts;
    for (int plane = 0; plane < 3; ++plane) {
        input.planes[plane] = picture.data[plane];
        input.stride[plane] = picture.linesize[plane];
    }
    x265_nal* units = nullptr;
    std::uint32_t count = 0;
    x265_picture output{};
    const int status = api_.encoder_encode(encoder_, &units, &count, &input, &output);
    if (status < 0) {
        broken_ = true;
        return fail("libx265 did not encode the picture");
    }
    ++pictures_given_;
    next_pts_ = std::max(next_pts_, pts + 1);
    if (status == 0) return std::nullopt;
    ++pictures_out_;
    return access_unit(units, count, output);
}

Result<std::vector<EncoderOutputSample>> OpenX265::flush() {
    std::vector<EncoderOutputSample> samples;
    if (flushed_) return samples;
    flushed_ = true;
    for (;;) {
        x265_nal* units = nullptr;
        std::uint32_t count = 0;
        x265_picture output{};
        const int status = api_.encoder_encode(encoder_, &units, &count, nullptr, &output);
        if (status < 0) {
            broken_ = true;
            return fail("libx265 did not give what it held");
        }
        if (status == 0) return samples;
        ++pictures_out_;
        samples.push_back(access_unit(units, count, output));
    }
}

std::uint64_t x265_encoders_opened() { return encoders_opened.load(std::memory_order_relaxed); }

}  // namespace corvane::platform

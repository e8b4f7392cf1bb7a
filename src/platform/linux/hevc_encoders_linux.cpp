#include "corvane/platform/hevc_encoders.hpp"

#include <map>
#include <mutex>
#include <string_view>

#include "linux/avcodec_encoder.hpp"
#include "linux/kept_x265.hpp"
#include "linux/x265_transform.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace corvane::platform {

namespace {

class AvcodecActivation final : public EncoderActivation {
public:
    explicit AvcodecActivation(const AVCodec& codec) : codec_(codec) {}

    Result<std::string> friendly_name() override {
        return std::string(codec_.long_name ? codec_.long_name : codec_.name);
    }
    Result<std::unique_ptr<EncoderTransform>> activate() override { return make_avcodec_encoder(codec_); }
    void shutdown_object() override {}

private:
    const AVCodec& codec_;
};

class X265Activation final : public EncoderActivation {
public:
    Result<std::string> friendly_name() override { return std::string(kX265Name); }
    Result<std::unique_ptr<EncoderTransform>> activate() override { return make_x265_transform(); }
    void shutdown_object() override {}
};

// Opening a hardware encoder to see whether it works costs a device and a session, so each is
// tried once per process: drivers and hardware do not come and go while the host runs.
bool hardware_opens(const AVCodec& codec) {
    static std::mutex mutex;
    static std::map<const AVCodec*, bool> opens;
    const std::lock_guard lock(mutex);
    const auto known = opens.find(&codec);
    if (known != opens.end()) return known->second;
    return opens[&codec] = avcodec_encoder_opens(codec);
}

// libx265 first among the encoders on the processor, driven directly; then every other HEVC
// encoder libavcodec was built with. A hardware one is offered only when it opens here (its
// hardware and driver are present); a software one only when it takes the host's pictures.
class AvcodecEncoders final : public HevcEncoders {
public:
    Status start() override { return {}; }

    Result<EncoderActivations> list(EncoderPass pass) override {
        EncoderActivations found;
        if (pass == EncoderPass::Software) found.push_back(std::make_unique<X265Activation>());
        void* position = nullptr;
        while (const AVCodec* codec = av_codec_iterate(&position)) {
            if (codec->id != AV_CODEC_ID_HEVC || !av_codec_is_encoder(codec)) continue;
            if (std::string_view(codec->name) == "libx265") continue;
            if (avcodec_encoder_is_hardware(*codec) != (pass == EncoderPass::Hardware)) continue;
            const bool usable = pass == EncoderPass::Hardware ? hardware_opens(*codec)
                                                              : avcodec_encoder_takes_pictures(*codec);
            if (!usable) continue;
            found.push_back(std::make_unique<AvcodecActivation>(*codec));
        }
        return found;
    }

    // The graphics devices of this layer live in the process's memory: no encoder takes its
    // pictures from them.
    Result<EncoderActivations> list_for_adapter(AdapterLuid) override { return EncoderActivations{}; }
};

}  // namespace

std::shared_ptr<HevcEncoders> system_hevc_encoders() {
    static const auto encoders = std::make_shared<AvcodecEncoders>();
    return encoders;
}

void close_kept_encoders() { close_kept_x265(); }

}  // namespace corvane::platform

/*
 * Settles on an encoder by setting up candidates one after another until one succeeds. With a
 * device and no software-only wish, the encoders of the device's adapter come first; if none of
 * them takes frames, the device is released and the memory encoders are tried without it. A
 * candidate that fails is logged and its object shut down before the next one is tried, and the
 * last failure becomes the returned error.
 */
#include "video/encoder_choice.hpp"

#include "corvane/base/log.hpp"
#include "video/encoder_list.hpp"
#include "video/video_log.hpp"

namespace corvane::host {

namespace {

std::optional<HevcEncoder> try_adapter_encoders(platform::HevcEncoders& encoders, const EncoderSettings& settings,
                                                const std::shared_ptr<GpuDevice>& device,
                                                const EncoderEventSender& events,
                                                const std::shared_ptr<EncoderCounters>& counters) {
    // An adapter whose encoders cannot be listed counts like one without a usable encoder: the
    // empty result sends choose_encoder on to the memory encoders, and the listing error is
    // dropped.
    auto listed = list_adapter_encoders(encoders, device->adapter_luid);
    if (!listed) return std::nullopt;
    for (auto& candidate : *listed) {
        auto encoder = setup_encoder(*candidate.activation, candidate.name, true, settings, events, device, counters);
        if (encoder) return std::move(*encoder);
        log::debug(kEncoderLog, "encoder: {} does not take frames on {}: {}", candidate.name, device->adapter_name,
                   encoder.error());
        candidate.activation->shutdown_object();
    }
    return std::nullopt;
}

}  // namespace

Result<HevcEncoder> choose_encoder(platform::HevcEncoders& encoders, const EncoderSettings& settings,
                                   std::shared_ptr<GpuDevice> device, const EncoderEventSender& events,
                                   const std::shared_ptr<EncoderCounters>& counters) {
    if (device && !settings.software_only) {
        if (auto encoder = try_adapter_encoders(encoders, settings, device, events, counters)) {
            return std::move(*encoder);
        }
        log::info(kEncoderLog, "encoder: no encoder takes frames on {} as they are; they go through memory",
                  device->adapter_name);
    }
    // From here on pictures come through memory.
    device.reset();

    auto listed = list_memory_encoders(encoders, settings.software_only);
    if (!listed) return fail(std::move(listed.error()));
    if (listed->empty()) {
        return fail("no HEVC encoder is installed (libavcodec lists none for {} to HEVC)",
                    settings.hdr ? "P010" : "NV12");
    }
    // Replaced at each failed candidate, and the list is not empty here, so the caller gets the
    // last one's error: if A and then B fail, it says that B could not be set up.
    Error last("no encoder");
    for (auto& candidate : *listed) {
        auto encoder = setup_encoder(*candidate.activation, candidate.name, candidate.hardware, settings, events,
                                     nullptr, counters);
        if (encoder) return std::move(*encoder);
        log::warn(kEncoderLog, "encoder: {} is not usable: {}", candidate.name, encoder.error());
        candidate.activation->shutdown_object();
        last = std::move(encoder.error()).context(fmt::format("{} could not be set up", candidate.name));
    }
    return fail(std::move(last));
}

}  // namespace corvane::host

#pragma once

#include <memory>

#include "corvane/base/error.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "video/device_cache.hpp"
#include "video/encoder_channel.hpp"
#include "video/encoder_counters.hpp"
#include "video/encoder_settings.hpp"
#include "video/hevc_encoder.hpp"

namespace corvane::host {

// The first encoder that sets up: with a graphics device (and not software only), the hardware
// encoders that take pictures on that device's adapter; then the encoders that take pictures
// through memory, hardware first. The error of the last candidate tried when none works.
Result<HevcEncoder> choose_encoder(platform::HevcEncoders& encoders, const EncoderSettings& settings,
                                   std::shared_ptr<GpuDevice> device, const EncoderEventSender& events,
                                   const std::shared_ptr<EncoderCounters>& counters);

}  // namespace corvane::host

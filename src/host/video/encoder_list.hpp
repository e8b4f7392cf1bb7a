#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/hevc_encoders.hpp"

// The HEVC encoders the encoder choice walks, in the order it tries them, and that the
// `encoders` command prints.
namespace corvane::host {

// One encoder that takes pictures through memory.
struct EncoderInfo {
    std::string name;
    std::unique_ptr<platform::EncoderActivation> activation;
    bool hardware = false;
};

// One hardware encoder that takes pictures on a graphics adapter's device.
struct AdapterEncoder {
    std::unique_ptr<platform::EncoderActivation> activation;
    std::string name;
};

// The encoders that take pictures through memory: the hardware ones, then the software ones
// (only these with `software_only`), each pass in the system's order. A pass that cannot be
// listed is left out; an empty list is no error.
Result<std::vector<EncoderInfo>> list_memory_encoders(platform::HevcEncoders& encoders, bool software_only);

// The hardware encoders that take pictures on a device of the adapter, in the system's order.
Result<std::vector<AdapterEncoder>> list_adapter_encoders(platform::HevcEncoders& encoders,
                                                          platform::AdapterLuid adapter);

}  // namespace corvane::host

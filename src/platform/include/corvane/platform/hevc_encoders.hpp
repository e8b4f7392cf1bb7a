#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/display_system.hpp"
#include "corvane/platform/encoder_transform.hpp"

// The HEVC encoders the system lists: every one takes NV12 pictures and gives HEVC. Each entry is
// an activation object that makes the transform when asked; listing one does not open it.
namespace corvane::platform {

class EncoderActivation {
public:
    virtual ~EncoderActivation() = default;
    // The encoder's name for people; an error when it cannot be read.
    virtual Result<std::string> friendly_name() = 0;
    virtual Result<std::unique_ptr<EncoderTransform>> activate() = 0;
    // The graphics adapter the encoder belongs to, when the system says.
    virtual std::optional<AdapterLuid> adapter_luid() { return std::nullopt; }
    // Lets go of the transform it made, after a failed set-up.
    virtual void shutdown_object() = 0;
};

using EncoderActivations = std::vector<std::unique_ptr<EncoderActivation>>;

enum class EncoderPass : std::uint8_t {
    Hardware,  // encoders of the graphics hardware, best first
    Software,  // encoders that run on the processor
};

class HevcEncoders {
public:
    virtual ~HevcEncoders() = default;
    // Starts the media system; called before every listing.
    virtual Status start() = 0;
    // The encoders of one pass that take pictures in memory, in the system's order of preference.
    virtual Result<EncoderActivations> list(EncoderPass pass) = 0;
    // The hardware encoders that take pictures on a graphics device of that adapter.
    virtual Result<EncoderActivations> list_for_adapter(AdapterLuid adapter) = 0;
};

// This machine's encoders.
std::shared_ptr<HevcEncoders> system_hevc_encoders();

// Closes the encoders kept open between streams and waits for their threads. A process that kept
// one closes them at its exit anyway, before its statics go; a program calls this where it ends
// its streaming for good.
void close_kept_encoders();

}  // namespace corvane::platform

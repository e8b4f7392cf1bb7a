#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// What a stream's encoder is made with. The stream build fills the settings from the host's
// options and the client's requests; the encoder thread keeps its own copy.
namespace corvane::host {

enum class RateControl : std::uint8_t {
    Cbr,    // constant bitrate
    Vbr,    // variable bitrate under a peak
    Ldvbr,  // low-delay variable bitrate
};

// "cbr", "vbr" or "ldvbr", as messages name the mode.
std::string_view rate_control_name(RateControl mode);

// The encoder's number for the mode.
std::uint32_t rate_control_mode_value(RateControl mode);

// The modes to try for the one asked, best first: an encoder that lacks the mode asked may still
// have a plainer one.
std::vector<RateControl> rate_control_candidates(RateControl asked);

struct EncoderSettings {
    // Both even and at least 64 (checked when the encoder thread starts).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;  // mean, in bits per second
    RateControl rate_control = RateControl::Cbr;
    // Passed to the encoder when present, capped at 100: 0 is the fastest, 100 the best pictures.
    std::optional<std::uint32_t> quality_vs_speed{};
    bool software_only = false;
    // A 10-bit stream: P010 pictures in, HEVC Main 10 with the HDR10 colour description out.
    bool hdr = false;
};

}  // namespace corvane::host

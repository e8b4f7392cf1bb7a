#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/display_system.hpp"
#include "video/capture_clock.hpp"

// The hidden command "light DISPLAY [X,Y ...]": how bright a display really is, in nits, as the
// capture sees it. It duplicates one desktop image in the richest format the display offers (FP16
// scRGB with HDR on, 8-bit otherwise) and prints the display's HDR state and SDR white, the light
// at the points asked for and the brightest spot. It changes nothing.
namespace corvane::host {

struct LightPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const LightPoint&, const LightPoint&) = default;
};

// The waits for one desktop image.
struct LightTimes {
    std::chrono::milliseconds acquire_wait{500};
    // A display that shows nothing new this long gives no image.
    std::chrono::milliseconds give_up{5000};
};

// "X,Y": two decimal i32 around the first comma, each trimmed of white space, with an optional
// sign; anything else is the usage error "light DISPLAY [X,Y ...]".
Result<LightPoint> parse_light_point(std::string_view text);
// Every point in order; the first bad one's error.
Result<std::vector<LightPoint>> collect_light_points(Words args);

// An 8-bit sRGB channel as linear light, in nits (80 for full white).
float srgb_to_linear(std::uint8_t value);
// One FP16 (scRGB) channel in nits: its value times 80.
float half_to_nits(std::uint16_t half);

// The command on a display system, on a clock of the caller's.
Status light_command(Words args, platform::DisplaySystem& displays, CaptureClock& clock, std::ostream& out,
                     const LightTimes& times = {});

}  // namespace corvane::host

/*
 * Turns lists of colours into luma and chroma codes, and pixel bytes into packed RGB. HDR colours
 * pass channel by channel through the PQ curve before the matrix, in double precision; SDR bytes
 * go straight through weighted sums in single precision. Each table keeps the order of its input.
 */
#include "video/colour_tables.hpp"

#include <algorithm>
#include <cmath>
#include "corvane/base/invariant.hpp"

namespace corvane::host {

namespace {

// Rounded half away from zero and kept within a byte.
std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

// SMPTE ST 2084 of a light level in units of 10,000 nits.
double pq_curve(double light) {
    // The clamp keeps a negative base, which would give NaN, out of the power. Light 1 ends as
    // 19.6875 / 19.6875 = 1.
    const double power = std::pow(std::clamp(light, 0.0, 1.0), 0.1593017578125);
    return std::pow((0.8359375 + 18.8515625 * power) / (1 + 18.6875 * power), 78.84375);
}

// Rounded half away from zero and kept within a word.
std::uint16_t to_word(double value) { return static_cast<std::uint16_t>(std::clamp(std::round(value), 0.0, 65535.0)); }

}  // namespace

std::vector<Yuv10> hdr_bar_colours(std::span<const RgbLight> colours) {
    constexpr double kBarWhiteNits = 152.25;
    std::vector<Yuv10> codes;
    codes.reserve(colours.size());
    for (const auto& colour : colours) {
        const double r = pq_curve(colour[0] * kBarWhiteNits / 10000);
        const double g = pq_curve(colour[1] * kBarWhiteNits / 10000);
        const double b = pq_curve(colour[2] * kBarWhiteNits / 10000);
        // The weights add up to 1, so equal channels give zero chroma, code 512. Luma 0..1 spans
        // 64..940; the divisors keep chroma within half a unit either way, 64..960.
        const double y = 0.2627 * r + 0.678 * g + 0.0593 * b;
        const double cb = (b - y) / 1.8814;
        const double cr = (r - y) / 1.4746;
        codes.push_back({to_word(y * 876 + 64), to_word(cb * 896 + 512), to_word(cr * 896 + 512)});
    }
    return codes;
}

std::vector<Yuv> rgb_table_to_yuv(std::span<const Rgb> colours) {
    std::vector<Yuv> table;
    table.reserve(colours.size());
    for (const auto& [red, green, blue] : colours) {
        const float r = red;
        const float g = green;
        const float b = blue;
        // Single precision, each sum in this order, as the pattern's reference values were made.
        const float y = ((r * 0.257f + 16.0f) + g * 0.504f) + b * 0.098f;
        const float u = ((r * -0.148f + 128.0f) + g * -0.291f) + b * 0.439f;
        const float v = ((r * 0.439f + 128.0f) + g * -0.368f) + b * -0.071f;
        // White (235, 235, 235) gives 217.865, 128, 128, stored as 218, 128, 128.
        table.push_back({to_byte(y), to_byte(u), to_byte(v)});
    }
    return table;
}

std::vector<std::uint8_t> collect_rgb_bytes(std::span<const std::uint8_t> pixels, std::size_t stride) {
    // With a smaller stride byte 2 of the last pixel could lie past the span, and 0 would divide
    // by zero.
    check_invariant(stride >= 3, "a pixel of fewer than 3 bytes");
    std::vector<std::uint8_t> rgb;
    rgb.reserve(pixels.size() / stride * 3);
    // Ten bytes at a stride of 4 give pixels at 0 and 4; the last two bytes are left.
    for (std::size_t at = 0; at + stride <= pixels.size(); at += stride) {
        rgb.push_back(pixels[at + 2]);
        rgb.push_back(pixels[at + 1]);
        rgb.push_back(pixels[at]);
    }
    return rgb;
}

}  // namespace corvane::host

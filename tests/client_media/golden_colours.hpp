#pragma once

#include <cstdint>

namespace corvane::client::testing {

struct Yuv {
    std::uint8_t y, cb, cr;
};
struct Rgb {
    std::uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct ColourCase {
    const char* what;
    Yuv in;
    Rgb studio;  // through the studio-range matrix
    Rgb full;    // through the full-range matrix
};

// Worked out by hand from R = Y' + 1.5748 Cr, G = Y' − 0.1873 Cb − 0.4681 Cr, B = Y' + 1.8556 Cb
// (BT.709: Kr 0.2126, Kb 0.0722) in the system's fixed point: studio Y' = (Y − 16) × 1192 with
// chroma × 1836, 218, 546 and 2163 (the × 255/224 stretch included); full Y' = Y × 1024 with
// chroma × 1613, 192, 479 and 1900; each sum shifted down by 10 and clamped to 0..255.
inline constexpr ColourCase kColours[] = {
    {"studio black", {16, 128, 128}, {0, 0, 0}, {16, 16, 16}},
    {"studio white is 254, not 255", {235, 128, 128}, {254, 254, 254}, {235, 235, 235}},
    {"full black", {0, 128, 128}, {0, 0, 0}, {0, 0, 0}},
    {"full white", {255, 128, 128}, {255, 255, 255}, {255, 255, 255}},
    {"mid grey", {128, 128, 128}, {130, 130, 130}, {128, 128, 128}},
    {"studio red", {81, 90, 240}, {255, 24, 0}, {255, 35, 10}},
    {"studio green", {145, 54, 34}, {0, 216, 0}, {0, 202, 7}},
    {"studio blue", {41, 240, 110}, {0, 14, 255}, {12, 28, 248}},
    {"full red", {54, 99, 255}, {255, 0, 0}, {254, 0, 0}},
    {"full green", {182, 30, 12}, {0, 255, 0}, {0, 254, 0}},
    {"full blue", {18, 255, 116}, {0, 0, 255}, {0, 0, 253}},
    {"a mixed colour", {200, 100, 150}, {253, 208, 155}, {234, 194, 148}},
    {"clamped low red", {0, 0, 255}, {209, 0, 0}, {200, 0, 0}},
    {"clamped low red, high blue", {255, 255, 0}, {48, 255, 255}, {53, 255, 255}},
};

}  // namespace corvane::client::testing

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Pictures of the host's test pattern as the client shows them, read back from PNG files: the
// pattern's frame number in its row of squares and the colour of its bars.
namespace corvane::test {

struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// A picture as 8-bit RGBA, top row first: a PNG read back, or pixels an X server holds.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    // The mean colour of the pixels in [x0, x1) × [y0, y1).
    Rgb mean(int x0, int y0, int x1, int y1) const;
    // The pixels without their alpha, as RGB bytes, top row first.
    std::vector<std::uint8_t> rgb() const;
};

std::optional<Picture> read_png(const std::filesystem::path& path);

::testing::AssertionResult near(const Rgb& seen, const Rgb& expected, double tolerance);

// The pattern's studio-range bar colours, left to right, made YCbCr as the pattern's reference
// values were (BT.601 coefficients, rounded), and shown as the client shows limited-range video
// (BT.709), with the brightness ramp's offset on the luma.
Rgb shown_bar(int bar, int ramp);

// The frame number the pattern's row of 32 squares shows (most significant first, white for 1).
std::uint32_t pattern_number(const Picture& picture);

// Whether the picture starts with the pattern's top rows: a square's height of bars, then the row
// of number squares, whose leading eight squares (the frame number's top byte) are black.
::testing::AssertionResult shows_pattern_top(const Picture& picture);

// Whether the pattern's eight bars have their colours, with the brightness ramp where the
// picture's own frame number puts it, in a band of rows well below the sliding box.
::testing::AssertionResult shows_colour_bars(const Picture& picture);

}  // namespace corvane::test

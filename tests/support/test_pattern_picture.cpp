/*
 * Reads a PNG into RGBA bytes and checks them against a test pattern by averaging small areas, so
 * that single pixels and blurred edges count for little. The frame number read from the row of
 * squares also tells how far the brightness ramp has moved, which the check of the bars needs to
 * work out its expected colours. Only `shows_pattern_top` checks the picture's size.
 */
#include "support/test_pattern_picture.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::test {

// The area must hold at least one pixel and lie inside the picture, since neither is checked.
// Alpha is ignored.
Rgb Picture::mean(int x0, int y0, int x1, int y1) const {
    Rgb sum;
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto* pixel = rgba.data() + (std::size_t(y) * width + std::size_t(x)) * 4;
            sum.red += pixel[0];
            sum.green += pixel[1];
            sum.blue += pixel[2];
            ++count;
        }
    return {sum.red / count, sum.green / count, sum.blue / count};
}

std::vector<std::uint8_t> Picture::rgb() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(rgba.size() / 4 * 3);
    // The bound skips an incomplete last pixel, so indexing never leaves the buffer.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) bytes.insert(bytes.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return bytes;
}

std::optional<Picture> read_png(const std::filesystem::path& path) {
    png_image image{};
    // libpng refuses the image unless the version is set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // The format has to be set before the size is computed from it: with RGBA, four bytes for each
    // pixel. The row stride of 0 below then means rows packed without gaps.
    image.format = PNG_FORMAT_RGBA;
    Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

::testing::AssertionResult near(const Rgb& seen, const Rgb& expected, double tolerance) {
    const double worst = std::max({std::abs(seen.red - expected.red), std::abs(seen.green - expected.green),
                                   std::abs(seen.blue - expected.blue)});
    if (worst <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "seen (" << seen.red << ", " << seen.green << ", " << seen.blue
                                         << "), expected (" << expected.red << ", " << expected.green << ", "
                                         << expected.blue << ")";
}

// `bar` must be 0 to 7. For bar 0 and ramp 0, luma is 218 and both chroma values are 0, which
// gives about 235 in each channel; for bar 6 the result is about (12, 29, 244).
Rgb shown_bar(int bar, int ramp) {
    static constexpr std::array<std::array<double, 3>, 8> kBars = {{
        {235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
        {235, 16, 235}, {235, 16, 16}, {16, 16, 235}, {24, 24, 24},
    }};
    const auto [r, g, b] = kBars[bar];
    // The ramp moves only the luma and stops at the limits: bar 0 with ramp 19 would reach 237, is
    // held at 235 and shows as about 255.
    const double y = std::clamp(std::round(0.257 * r + 0.504 * g + 0.098 * b + 16) + ramp, 16.0, 235.0);
    // Rounded with the offset of 128 in place, as a stored byte would be, then made signed again
    // for the conversion.
    const double cb = std::round(-0.148 * r - 0.291 * g + 0.439 * b + 128) - 128;
    const double cr = std::round(0.439 * r - 0.368 * g - 0.071 * b + 128) - 128;
    const double luma = 1.164383 * (y - 16);
    const auto byte = [](double value) { return std::clamp(value, 0.0, 255.0); };
    return {byte(luma + 1.792741 * cr), byte(luma - 0.213249 * cb - 0.532909 * cr), byte(luma + 2.112402 * cb)};
}

// The last square ends 33 square widths from the left, so the picture has to reach that far.
std::uint32_t pattern_number(const Picture& picture) {
    const int square = std::max<int>(picture.width / 40, 8);
    std::uint32_t number = 0;
    for (int k = 0; k < 32; ++k) {
        // Leaves out a quarter of the square on every side to keep clear of its edges. At a width
        // of 1280 a square is 32 pixels, and the first one is read from 40 to 56 both ways.
        const auto seen = picture.mean(square * (k + 1) + square / 4, square + square / 4, square * (k + 2) - square / 4,
                                       2 * square - square / 4);
        // The first square read ends up as the highest bit.
        number = number << 1 | (seen.green > 128 ? 1u : 0u);
    }
    return number;
}

::testing::AssertionResult shows_pattern_top(const Picture& picture) {
    const int square = std::max<int>(picture.width / 40, 8);
    // Keeps the reads below inside the picture. Squares are at least 8 pixels, so the width test
    // fails only below 80.
    if (static_cast<int>(picture.height) < 3 * square || static_cast<int>(picture.width) < 10 * square) {
        return ::testing::AssertionFailure() << "a picture of " << picture.width << "x" << picture.height;
    }
    // The bars above the leading squares are white and yellow, bright however the ramp stands.
    for (int k = 0; k < 8; ++k) {
        const int left = square * (k + 1) + square / 4;
        const int right = square * (k + 2) - square / 4;
        const auto bars = picture.mean(left, square / 4, right, square - square / 4);
        const auto number = picture.mean(left, square + square / 4, right, 2 * square - square / 4);
        // The limits lie apart, so a middling grey fails both as bar and as square. Frame numbers
        // from 16,777,216 up light one of these squares and fail as well.
        if (bars.green < 128 || number.green > 64) {
            return ::testing::AssertionFailure() << "square " << k << ": above it green " << bars.green
                                                 << ", in it green " << number.green;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult shows_colour_bars(const Picture& picture) {
    const auto number = pattern_number(picture);
    // A band of rows well below the sliding box, away from the edges of the ramp's steps: the
    // middle third of each bar there.
    const int height = static_cast<int>(picture.height);
    const int width = static_cast<int>(picture.width);
    const int step = 34;
    // Rounded up, to get the first row of the step. A height of 720 gives rows 612 to 630, middle
    // row 621.
    const int top = (step * height + 39) / 40;
    const int bottom = ((step + 1) * height + 39) / 40;
    const int row = (top + bottom) / 2;
    const int scroll = static_cast<int>((number / 2) % 40);
    // Runs from -20 to 19 and repeats every 80 frames. Row 621 of 720 lies in step 34, so frame 0
    // has ramp 14 and frame 20, scrolled by 10, wraps round to -16.
    const int ramp = ((40 * row / height) + scroll) % 40 - 20;
    for (int bar = 0; bar < 8; ++bar) {
        const int left = (bar * width + 7) / 8;
        const int right = ((bar + 1) * width + 7) / 8;
        const int third = (right - left) / 3;
        // At a width of 1280, bar 1 spans 160 to 320 and is read from 213 to 267, over three rows.
        const auto seen = picture.mean(left + third, row - 1, right - third, row + 2);
        if (auto close = near(seen, shown_bar(bar, ramp), 12); !close) {
            return close << " in bar " << bar << " of the picture of frame " << number;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace corvane::test

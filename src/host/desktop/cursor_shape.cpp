/*
 * Turns a pointer shape into a PNG picture with its hot spot. cursor_shape fetches the icon,
 * bitmap_pixels checks and evens out its bitmaps, and cursor_picture chooses between the colour
 * path and the monochrome path before cursor_image encodes the result. A step that yields nothing
 * ends the chain with no picture. No state is kept between calls.
 */
#include "desktop/cursor_shape.hpp"

#include <algorithm>

#include "corvane/platform/rgba_png.hpp"

namespace corvane::host {
namespace {

constexpr std::int32_t kMaxBitmapWidth = 512;
constexpr std::int32_t kMaxBitmapHeight = 1024;

// The alpha of the outline around pixels that invert the screen: dark enough to show on white.
constexpr std::uint8_t kOutlineAlpha = 200;

// The top byte is left out of the test, so 0xFF000000 and 0 are both black.
bool is_black(std::uint32_t pixel) { return (pixel & 0x00FFFFFF) == 0; }

// The index counts pixels, not bytes: pixel 3 fills bytes 12 to 15.
void put(std::vector<std::uint8_t>& rgba, std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b,
         std::uint8_t a) {
    rgba[i * 4] = r;
    rgba[i * 4 + 1] = g;
    rgba[i * 4 + 2] = b;
    rgba[i * 4 + 3] = a;
}

RgbaPicture colour_picture(const BitmapPixels& colour, const std::optional<BitmapPixels>& mask) {
    RgbaPicture picture{colour.width, colour.height, std::vector<std::uint8_t>(colour.pixels.size() * 4)};
    // A value above 0x00FFFFFF has a nonzero top byte. One such pixel is enough for the whole
    // bitmap's alpha to be used; with none, taking the alpha as it stands would make the shape
    // invisible.
    const bool own_alpha = std::any_of(colour.pixels.begin(), colour.pixels.end(),
                                       [](std::uint32_t pixel) { return pixel > 0x00FFFFFF; });
    for (std::size_t i = 0; i < colour.pixels.size(); ++i) {
        const std::uint32_t pixel = colour.pixels[i];
        std::uint8_t alpha = 255;
        // Without alpha of its own, a pixel is opaque where the mask is black and transparent
        // where it is white; without a mask it stays opaque. With alpha, 0x80FF4020 becomes R FF,
        // G 40, B 20, A 80.
        if (own_alpha)
            alpha = std::uint8_t(pixel >> 24);
        else if (mask && i < mask->pixels.size())
            alpha = is_black(mask->pixels[i]) ? 255 : 0;
        put(picture.rgba, i, std::uint8_t(pixel >> 16), std::uint8_t(pixel >> 8), std::uint8_t(pixel), alpha);
    }
    return picture;
}

RgbaPicture monochrome_picture(const BitmapPixels& mask) {
    const std::uint32_t width = mask.width;
    // The AND mask is the upper half and the XOR mask the lower. A 32 × 64 bitmap gives a 32 × 32
    // picture with n = 1024, and pixel i has its XOR bit at i + 1024.
    const std::uint32_t height = mask.height / 2;
    const std::size_t n = std::size_t(width) * height;
    RgbaPicture picture{width, height, std::vector<std::uint8_t>(n * 4)};
    std::vector<bool> inverting(n, false);
    const auto& bits = mask.pixels;
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= bits.size()) {
            put(picture.rgba, i, 0, 0, 0, 255);
            continue;
        }
        const bool and_black = is_black(bits[i]);
        if (i + n >= bits.size()) {
            put(picture.rgba, i, 0, 0, 0, and_black ? 255 : 0);
            continue;
        }
        const bool xor_black = is_black(bits[i + n]);
        // AND black draws a solid pixel, black or white as the XOR bit says. AND white leaves the
        // screen alone where XOR is black and inverts it where XOR is white.
        if (and_black) {
            const std::uint8_t value = xor_black ? 0 : 255;
            put(picture.rgba, i, value, value, value, 255);
        } else if (xor_black) {
            put(picture.rgba, i, 0, 0, 0, 0);
        } else {
            // The screen is inverted here: white, and outlined below.
            put(picture.rgba, i, 255, 255, 255, 255);
            inverting[i] = true;
        }
    }
    // Only the marks of the first pass count, so an outline never grows an outline of its own.
    const auto marked = [&](std::int64_t x, std::int64_t y) {
        return x >= 0 && y >= 0 && x < std::int64_t(width) && y < std::int64_t(height) &&
               inverting[std::size_t(y) * width + std::size_t(x)];
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            // The outline goes on transparent pixels alone, so it does not paint over the shape.
            if (picture.rgba[i * 4 + 3] != 0) continue;
            // At x = 0 the unsigned x - 1 wraps to 4294967295, which marked turns down as past the
            // right edge. The row is widened before its subtraction and becomes -1, which is
            // turned down too.
            if (marked(x - 1, y) || marked(std::int64_t(x) + 1, y) || marked(x, std::int64_t(y) - 1) ||
                marked(x, std::int64_t(y) + 1))
                put(picture.rgba, i, 0, 0, 0, kOutlineAlpha);
        }
    }
    return picture;
}

}  // namespace

std::optional<BitmapPixels> bitmap_pixels(const platform::CursorBitmap& bitmap) {
    const std::int32_t width = std::max(bitmap.width, 0);
    const std::int32_t height = std::max(bitmap.height, 0);
    if (width < 1 || width > kMaxBitmapWidth || height < 1 || height > kMaxBitmapHeight) return std::nullopt;
    if (bitmap.pixels.empty()) return std::nullopt;
    BitmapPixels pixels{std::uint32_t(width), std::uint32_t(height), bitmap.pixels};
    // Makes the list exactly width × height long, filling up with zeros or cutting off any excess,
    // so the code above can index by pixel. In a mask, a filled-up zero reads as black.
    pixels.pixels.resize(std::size_t(width) * std::size_t(height), 0);
    return pixels;
}

std::optional<RgbaPicture> cursor_picture(const platform::CursorIcon& icon) {
    std::optional<BitmapPixels> mask;
    std::optional<BitmapPixels> colour;
    if (icon.mask) mask = bitmap_pixels(*icon.mask);
    if (icon.colour) colour = bitmap_pixels(*icon.colour);
    // The colour bitmap wins when both can be read; the mask then serves only for its
    // transparency.
    if (colour) return colour_picture(*colour, mask);
    if (mask) return monochrome_picture(*mask);
    return std::nullopt;
}

std::optional<CursorImage> cursor_image(const platform::CursorIcon& icon) {
    auto picture = cursor_picture(icon);
    if (!picture) return std::nullopt;
    auto png = platform::encode_rgba_png(picture->width, picture->height, picture->rgba);
    if (!png) return std::nullopt;
    return CursorImage{std::move(*png), picture->width, picture->height, icon.hot_x, icon.hot_y};
}

std::optional<CursorImage> cursor_shape(platform::CursorSource& source, platform::CursorHandle handle) {
    const auto icon = source.cursor_icon(handle);
    if (!icon) return std::nullopt;
    return cursor_image(*icon);
}

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <png.h>

namespace corvane::test {

// A PNG file read back with libpng's own reader, independently of the writer under test.
struct PngPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool rgba8 = false;  // the file itself is 8-bit RGBA
    std::vector<std::uint8_t> rgba;
};

inline std::optional<PngPixels> read_png(std::span<const std::uint8_t> file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
    PngPixels pixels;
    pixels.width = image.width;
    pixels.height = image.height;
    pixels.rgba8 = image.format == PNG_FORMAT_RGBA;
    image.format = PNG_FORMAT_RGBA;
    pixels.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return pixels;
}

}  // namespace corvane::test

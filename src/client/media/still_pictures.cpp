/*
 * Decodes a PNG cursor or a JPEG preview from memory into 8-bit RGBA. Both readers take the size
 * from the header first and refuse a side of zero or above kLargestStillPicture before making room
 * for the pixels. A failure gives an empty optional without a reason.
 */
#include "media/still_pictures.hpp"

#include <memory>

#include <png.h>
#include <turbojpeg.h>

namespace corvane::client {

namespace {

bool within_limits(std::uint32_t width, std::uint32_t height) {
    return width > 0 && height > 0 && width <= kLargestStillPicture && height <= kLargestStillPicture;
}

// Lets a unique_ptr close the decompressor, so the early returns below need no cleanup of their
// own.
struct DecompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::optional<platform::RgbaPicture> read_cursor_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    // libpng refuses the image unless this is set, and expects the other fields to be zero at the
    // start.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Colour with alpha at 8 bits a channel, whether in a palette or not; 16-bit (linear),
    // grey and pictures without alpha are other kinds.
    const bool rgba = (image.format & ~PNG_FORMAT_FLAG_COLORMAP) == PNG_FORMAT_RGBA;
    if (!rgba || !within_limits(image.width, image.height)) {
        // A successful begin leaves libpng holding state that must be freed when the read is not
        // finished.
        png_image_free(&image);
        return std::nullopt;
    }
    platform::RgbaPicture picture{image.width, image.height, {}};
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

std::optional<platform::RgbaPicture> read_preview_jpeg(std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<void, DecompressorDeleter> decompressor(tjInitDecompress());
    if (!decompressor || bytes.empty()) return std::nullopt;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colours = 0;
    // The library takes a non-const pointer but only reads through it.
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(decompressor.get(), data, size, &width, &height, &subsampling, &colours) != 0) {
        return std::nullopt;
    }
    // Tested while still signed, as the casts below would turn a negative size into a large
    // positive one.
    if (width <= 0 || height <= 0) return std::nullopt;
    if (!within_limits(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) return std::nullopt;
    platform::RgbaPicture picture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    // Widened before multiplying, so the product is not worked out in int.
    picture.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // The 0 after the width is the pitch and means rows of width × 4 bytes without gaps. TJPF_RGBA
    // fills alpha with 255, as a JPEG has none.
    if (tjDecompress2(decompressor.get(), data, size, picture.rgba.data(), width, 0, height, TJPF_RGBA, 0) != 0) {
        return std::nullopt;
    }
    return picture;
}

}  // namespace corvane::client

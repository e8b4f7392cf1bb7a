/*
 * Gives the row size in bytes and the row count of a texture, chosen by its format. An unknown
 * format has zero bytes per row.
 */
#include "corvane/platform/graphics_texture.hpp"

namespace corvane::platform {

std::size_t texture_row_bytes(std::uint32_t width, TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba16Float:
        return std::size_t{width} * 8;
    case TextureFormat::Bgra8:
        return std::size_t{width} * 4;
    case TextureFormat::Nv12:
        return width;
    case TextureFormat::P010:
        return std::size_t{width} * 2;
    case TextureFormat::Unknown:
        break;
    }
    return 0;
}

std::size_t texture_rows(const TextureDescription& description) {
    // The second plane adds half the height, rounded down: 1080 rows become 1620.
    const bool two_planes = description.format == TextureFormat::Nv12 || description.format == TextureFormat::P010;
    return description.height + (two_planes ? description.height / 2 : 0);
}

}  // namespace corvane::platform

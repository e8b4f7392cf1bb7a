#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Pictures on a graphics device: the desktop images a duplication hands out, the copies the
// capture keeps of them, and the converted pictures the encoder takes. On Windows they live on
// the graphics card; the Linux layer's simulated devices keep them in the process's memory.
namespace corvane::platform {

// Picture formats, numbered as DXGI numbers them.
enum class TextureFormat : std::uint32_t {
    Unknown = 0,
    Rgba16Float = 10,  // four half floats per pixel, linear light (scRGB): an HDR desktop
    Bgra8 = 87,  // blue, green, red and an unused byte: an SDR desktop
    Nv12 = 103,  // 8-bit Y plane, then interleaved Cb Cr pairs at half width and height
    P010 = 104,  // as NV12 with 16-bit little-endian samples, their 10 significant bits high
};

struct TextureDescription {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TextureFormat format = TextureFormat::Unknown;

    friend bool operator==(const TextureDescription&, const TextureDescription&) = default;
};

// Bytes of one row of pixels (of the luma plane for NV12 and P010); 0 for an unknown format.
std::size_t texture_row_bytes(std::uint32_t width, TextureFormat format);

// Rows of the texture's memory: the height, and for NV12 and P010 another height / 2 rows of
// chroma after the luma rows.
std::size_t texture_rows(const TextureDescription& description);

// One picture. Its memory is `texture_rows` rows of `row_pitch` bytes (at least the row's
// bytes); a row's padding has no meaning.
class GraphicsTexture {
public:
    virtual ~GraphicsTexture() = default;

    virtual const TextureDescription& description() const = 0;
    virtual std::size_t row_pitch() const = 0;
    virtual std::span<std::uint8_t> bytes() = 0;
    virtual std::span<const std::uint8_t> bytes() const = 0;
};

}  // namespace corvane::platform

#include "media/picture_conversion.hpp"

#include <algorithm>

namespace corvane::client {
namespace {

// BT.709 with Kr 0.2126 and Kb 0.0722, × 1024. Studio range stretches luma by 255 / 219 after
// taking 16 off and chroma by 255 / 224; full range uses the samples as they are.
struct Coefficients {
    std::int32_t luma_scale;
    std::int32_t luma_offset;
    std::int32_t red_from_cr;
    std::int32_t green_from_cb;
    std::int32_t green_from_cr;
    std::int32_t blue_from_cb;
};

constexpr Coefficients kStudioRange{1192, -19072, 1836, 218, 546, 2163};
constexpr Coefficients kFullRange{1024, 0, 1613, 192, 479, 1900};

std::uint8_t clamp_byte(std::int32_t scaled) {
    // An arithmetic shift: the division rounds toward minus infinity.
    return static_cast<std::uint8_t>(std::clamp(scaled >> 10, 0, 255));
}

}  // namespace

Result<std::vector<std::uint8_t>> convert_to_rgba(const PictureLayout& layout, const platform::MediaSample& sample) {
    const auto bytes = visible_picture_bytes(layout, sample, PictureUse::Rgba);
    if (!bytes) return fail(bytes.error());

    const Coefficients& c = layout.full_range ? kFullRange : kStudioRange;
    const std::size_t width = layout.visible_width;
    const std::size_t height = layout.visible_height;
    const std::size_t stride = layout.stride;
    // The top 8 bits of a P010 word are its second byte.
    const std::size_t step = layout.bytes_per_sample();
    const std::size_t high = step - 1;
    const std::uint8_t* luma_plane = bytes->data();
    const std::uint8_t* chroma_plane = luma_plane + stride * layout.decoded_height;

    std::vector<std::uint8_t> rgba(width * height * 4, 255);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* luma = luma_plane + y * stride + high;
        const std::uint8_t* chroma = chroma_plane + (y / 2) * stride + high;
        std::uint8_t* out = rgba.data() + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int32_t cb = chroma[(x / 2) * 2 * step] - 128;
            const std::int32_t cr = chroma[(x / 2) * 2 * step + step] - 128;
            const std::int32_t yc = luma[x * step] * c.luma_scale + c.luma_offset;
            out[4 * x] = clamp_byte(yc + cr * c.red_from_cr);
            out[4 * x + 1] = clamp_byte(yc - cb * c.green_from_cb - cr * c.green_from_cr);
            out[4 * x + 2] = clamp_byte(yc + cb * c.blue_from_cb);
        }
    }
    return rgba;
}

Result<P010Picture> copy_p010(const PictureLayout& layout, const platform::MediaSample& sample) {
    const auto bytes = picture_bytes(layout, sample, PictureUse::P010);
    if (!bytes) return fail(bytes.error());
    return P010Picture{
        .data = std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(layout.buffer_size())),
        .stride = layout.stride,
        .width = layout.decoded_width,
        .height = layout.decoded_height,
        .full_range = layout.full_range,
    };
}

}  // namespace corvane::client

#include "media/picture_conversion.hpp"

#include <algorithm>
#include <vector>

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

// Rows of `Step`-byte samples (1 for NV12, 2 for P010, whose top 8 bits are its second byte). Each
// chroma row serves two luma rows: its three chroma sums are worked out once per column, so that
// the per-pixel loop is a multiply, three adds, shifts and clamps, which compilers vectorise.
template <std::size_t Step>
void convert_rows(const PictureLayout& layout, const std::uint8_t* bytes, const Coefficients& c, std::uint8_t* rgba) {
    const std::size_t width = layout.visible_width;
    const std::size_t stride = layout.stride;
    const std::uint8_t* luma_plane = bytes + (Step - 1);
    const std::uint8_t* chroma_plane = luma_plane + stride * layout.decoded_height;
    std::vector<std::int32_t> red(width);
    std::vector<std::int32_t> green(width);
    std::vector<std::int32_t> blue(width);
    for (std::size_t y = 0; y < layout.visible_height; ++y) {
        if (y % 2 == 0) {
            const std::uint8_t* chroma = chroma_plane + (y / 2) * stride;
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t pair = (x / 2) * 2 * Step;
                const std::int32_t cb = chroma[pair] - 128;
                const std::int32_t cr = chroma[pair + Step] - 128;
                red[x] = cr * c.red_from_cr + c.luma_offset;
                green[x] = c.luma_offset - cb * c.green_from_cb - cr * c.green_from_cr;
                blue[x] = cb * c.blue_from_cb + c.luma_offset;
            }
        }
        const std::uint8_t* luma = luma_plane + y * stride;
        std::uint8_t* out = rgba + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int32_t yc = luma[x * Step] * c.luma_scale;
            out[4 * x] = clamp_byte(yc + red[x]);
            out[4 * x + 1] = clamp_byte(yc + green[x]);
            out[4 * x + 2] = clamp_byte(yc + blue[x]);
        }
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> convert_to_rgba(const PictureLayout& layout, const platform::MediaSample& sample) {
    const auto bytes = visible_picture_bytes(layout, sample, PictureUse::Rgba);
    if (!bytes) return fail(bytes.error());
    const Coefficients& c = layout.full_range ? kFullRange : kStudioRange;
    std::vector<std::uint8_t> rgba(std::size_t{layout.visible_width} * layout.visible_height * 4, 255);
    if (layout.p010) {
        convert_rows<2>(layout, bytes->data(), c, rgba.data());
    } else {
        convert_rows<1>(layout, bytes->data(), c, rgba.data());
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

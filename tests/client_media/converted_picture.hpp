#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "corvane/base/error.hpp"
#include "media/picture_conversion.hpp"
#include "media/picture_pool.hpp"
#include "media/tone_mapping.hpp"

// The conversions into a picture of their own, each byte of it first set to `fill`, for tests
// that look at what a conversion writes.
namespace corvane::client::testing {

inline Result<PictureBuffer> to_rgba(const PictureLayout& layout, const platform::MediaSample& sample,
                                     ConversionPath path = ConversionPath::Fastest, std::uint8_t fill = 0,
                                     PixelOrder order = PixelOrder::Rgba) {
    PictureBuffer rgba(layout.rgba_size());
    std::fill(rgba.begin(), rgba.end(), fill);
    if (auto converted = convert_to_rgba(layout, sample, rgba.bytes(), path, order); !converted)
        return fail(converted.error());
    return rgba;
}

// The same pixels with red and blue trading places: the window's screen order of RGBA bytes.
inline std::vector<std::uint8_t> swapped(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> bgrx(rgba.begin(), rgba.end());
    for (std::size_t i = 0; i + 3 < bgrx.size(); i += 4) std::swap(bgrx[i], bgrx[i + 2]);
    return bgrx;
}

inline Result<PictureBuffer> tone_mapped(const PictureLayout& layout, std::unique_ptr<ToneTables>& tables,
                                         const platform::MediaSample& sample, std::uint8_t fill = 0) {
    PictureBuffer rgba(layout.rgba_size());
    std::fill(rgba.begin(), rgba.end(), fill);
    if (auto converted = tone_map_p010(layout, tables, sample, rgba.bytes()); !converted) return fail(converted.error());
    return rgba;
}

}  // namespace corvane::client::testing

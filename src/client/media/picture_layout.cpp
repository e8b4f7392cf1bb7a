/*
 * Checks the sizes in a picture's layout against the bytes at hand before pixels are reached
 * through them. The check of the visible part builds on the one of both planes, and both word a
 * misfit through one helper, while the room for the RGBA result is checked apart. Failures come
 * back as errors, and a success gives a span, which owns no bytes.
 */
#include "media/picture_layout.hpp"

namespace corvane::client {
namespace {

std::unexpected<Error> does_not_fit(std::size_t length, const PictureLayout& layout, PictureUse use) {
    return fail("a picture of {} bytes does not fit {}x{}{}", length, layout.stride, layout.decoded_height,
                use == PictureUse::P010 ? " P010" : "");
}

}  // namespace

Result<std::span<const std::uint8_t>> picture_bytes(const PictureLayout& layout, const platform::MediaSample& sample,
                                                    PictureUse use) {
    if (!sample.buffer) return fail("the decoder's picture has no buffer");
    const auto bytes = sample.buffer->contents();
    if (bytes.size() < layout.buffer_size()) return does_not_fit(bytes.size(), layout, use);
    return bytes;
}

Result<std::span<const std::uint8_t>> visible_picture_bytes(const PictureLayout& layout,
                                                            const platform::MediaSample& sample, PictureUse use) {
    // Turned away first, since a visible size of 0 would pass the size checks below.
    if (layout.visible_width == 0 || layout.visible_height == 0) {
        return fail("a picture of {}x{} has nothing to show", layout.visible_width, layout.visible_height);
    }
    auto bytes = picture_bytes(layout, sample, use);
    if (!bytes) return bytes;
    // The chroma pair of an odd last column lies one sample past the visible width.
    const std::uint64_t row_bytes = (std::uint64_t{layout.visible_width} + 1) / 2 * 2 * layout.bytes_per_sample();
    // A visible width of 5 needs (5 + 1) / 2 * 2 = 6 bytes a row in NV12 and 12 in P010, and the
    // stride must hold them.
    if (layout.decoded_height < layout.visible_height || layout.stride < row_bytes) {
        return does_not_fit(bytes->size(), layout, use);
    }
    return bytes;
}

Status check_rgba_room(const PictureLayout& layout, std::span<const std::uint8_t> rgba) {
    // The size must match exactly, because bytes of a larger room would stay unwritten.
    if (rgba.size() != layout.rgba_size()) {
        return fail("a picture of {}x{} takes {} bytes of RGBA, not {}", layout.visible_width, layout.visible_height,
                    layout.rgba_size(), rgba.size());
    }
    return {};
}

}  // namespace corvane::client

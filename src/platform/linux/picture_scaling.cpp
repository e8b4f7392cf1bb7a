/*
 * Resizes an area of a BGRA picture by averaging blocks of source pixels. covered() turns each
 * result row or column into a run of source ones, and scale_bgra() averages the pixels where two
 * runs cross, writing 0 as the fourth byte. The loops index the source unchecked, so they rely on
 * the size and bounds checks made first.
 */
#include "linux/picture_scaling.hpp"

#include <vector>

namespace corvane::platform {
namespace {

// The source rows (or columns) that result row `index` of `count` covers: at least one.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

Span covered(std::uint64_t index, std::uint64_t count, std::uint64_t source_first, std::uint64_t source_count) {
    // Multiplying before dividing makes each run end where the next begins when shrinking: 10 rows
    // onto 4 give 0-2, 2-5, 5-7 and 7-10, ends excluded.
    const std::uint64_t first = index * source_count / count;
    std::uint64_t end = (index + 1) * source_count / count;
    // Enlarging can leave a run empty: for 2 rows onto 4, index 0 gives 0-0, widened here to 0-1.
    // Without this, `n` below could be 0.
    if (end <= first) end = first + 1;
    return {source_first + first, source_first + end};
}

}  // namespace

Result<BgraPicture> scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t source_width,
                               std::uint32_t source_height, const PictureArea& area, std::uint32_t width,
                               std::uint32_t height) {
    if (width == 0 || height == 0 || area.width == 0 || area.height == 0)
        return fail("the picture could not be scaled: no size");
    // Added in 64 bits, since a 32-bit sum could wrap round and pass the check.
    if (std::uint64_t(area.x) + area.width > source_width || std::uint64_t(area.y) + area.height > source_height)
        return fail("the picture could not be scaled: the area lies outside the picture");
    if (pixels.size() < std::uint64_t(source_width) * source_height * 4)
        return fail("the picture could not be scaled: too few pixels");

    BgraPicture result;
    result.width = width;
    result.height = height;
    result.pixels.resize(std::uint64_t(width) * height * 4);
    std::vector<Span> columns(width);
    for (std::uint32_t x = 0; x < width; ++x) columns[x] = covered(x, width, area.x, area.width);
    std::uint8_t* out = result.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const Span rows = covered(y, height, area.y, area.height);
        for (std::uint32_t x = 0; x < width; ++x) {
            const Span cols = columns[x];
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint64_t sy = rows.first; sy < rows.end; ++sy) {
                const std::uint8_t* row = pixels.data() + sy * source_width * 4;
                for (std::uint64_t sx = cols.first; sx < cols.end; ++sx) {
                    sum[0] += row[sx * 4];
                    sum[1] += row[sx * 4 + 1];
                    sum[2] += row[sx * 4 + 2];
                }
            }
            const std::uint64_t n = (rows.end - rows.first) * (cols.end - cols.first);
            // Adding half of `n` rounds to nearest: a sum of 7 over 4 pixels gives 2, where plain
            // division gives 1.
            for (int c = 0; c < 3; ++c) *out++ = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
            *out++ = 0;
        }
    }
    return result;
}

}  // namespace corvane::platform

#pragma once

// A counter drawn on a screen so that it can be read back from the decoded pictures of that
// screen: a row of square blocks along the top left, black or white, large enough to come through
// a lossy encoder at a modest bitrate. The counter's bits come first (the highest first), then
// their complement, so that a picture whose stamp is smeared or half drawn reads as no stamp
// rather than as a wrong counter. The pipeline benchmark draws it; the viewer reads it, and the
// window benchmark reads it from the screen the window is shown on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::peer {

inline constexpr int kStampBlock = 32;
inline constexpr int kStampBits = 16;
inline constexpr int kStampBlocks = 2 * kStampBits;
inline constexpr int kStampWidth = kStampBlock * kStampBlocks;
inline constexpr int kStampHeight = kStampBlock;

// Whether block `index` (0 at the left) of the stamp of `counter` is white.
constexpr bool stamp_block_white(std::uint16_t counter, int index) {
    const int bit = index % kStampBits;
    const bool set = ((counter >> (kStampBits - 1 - bit)) & 1U) != 0;
    return index < kStampBits ? set : !set;
}

// The counter stamped at the top left of a picture of 4-byte pixels whose first three bytes are
// its colour in any order (rows top to bottom, `row_bytes` apart), or nothing when the picture is
// too small for a stamp or holds none. Each block is judged by the mean brightness of its middle,
// away from the edges an encoder blurs.
inline std::optional<std::uint16_t> read_stamp(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                               std::uint64_t height, std::uint64_t row_bytes) {
    if (width < static_cast<std::uint64_t>(kStampWidth) || height < static_cast<std::uint64_t>(kStampHeight) ||
        row_bytes < width * 4 || pixels.size() < (height - 1) * row_bytes + width * 4)
        return std::nullopt;
    constexpr int kMargin = kStampBlock / 4;
    std::uint16_t counter = 0;
    for (int index = 0; index < kStampBlocks; ++index) {
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        for (int y = kMargin; y < kStampBlock - kMargin; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * row_bytes;
            for (int x = index * kStampBlock + kMargin; x < (index + 1) * kStampBlock - kMargin; ++x) {
                const std::size_t at = row + static_cast<std::size_t>(x) * 4;
                sum += pixels[at] + pixels[at + 1] + pixels[at + 2];
                count += 3;
            }
        }
        const std::uint64_t mean = sum / count;
        // Well inside black or white only: a grey block is a stamp in the middle of a change.
        if (mean > 64 && mean < 192) return std::nullopt;
        const bool white = mean >= 192;
        if (index < kStampBits) {
            counter = static_cast<std::uint16_t>((counter << 1) | (white ? 1U : 0U));
        } else if (white != stamp_block_white(counter, index)) {
            return std::nullopt;
        }
    }
    return counter;
}

// The counter stamped on an RGBA picture (rows top to bottom, width × 4 bytes each).
inline std::optional<std::uint16_t> read_stamp(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                               std::uint64_t height) {
    return read_stamp(rgba, width, height, width * 4);
}

}  // namespace corvane::peer

#include "video/test_pattern.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "video/colour_tables.hpp"

namespace corvane::host {
namespace {

std::atomic<bool> noise_switch{false};

constexpr std::uint8_t kLumaWhite = 235;
constexpr std::uint8_t kLumaBlack = 16;
constexpr std::uint8_t kNeutralChroma = 128;
constexpr std::uint16_t kHdrNeutralChroma = 512;
constexpr std::uint32_t kSquares = 32;

const std::vector<Yuv>& sdr_bars() {
    static const std::vector<Yuv> bars = rgb_table_to_yuv(kSdrBars);
    return bars;
}

const std::vector<Yuv10>& hdr_bars() {
    static const std::vector<Yuv10> bars = hdr_bar_colours(kHdrBars);
    return bars;
}

// The sliding box and the row of number squares, as both formats place them, as column ranges
// of a row (right exclusive, inside the picture).
struct Layout {
    std::int64_t width;
    std::int64_t box_top, box_bottom;  // rows, bottom exclusive
    std::int64_t box_left, box_right;  // columns, right exclusive
    std::int64_t square;  // a number square's side; the squares start one side in
    std::uint64_t frame;

    Layout(std::uint32_t width, std::uint32_t height, std::uint64_t frame, std::int64_t box)
        : width(width), square(std::max<std::int64_t>(width / 40, 8)), frame(frame) {
        // 8 pixels a frame, entering at the left edge and leaving at the right.
        const auto place = static_cast<std::int64_t>((8 * frame) % (std::uint64_t{width} + std::uint64_t(box)));
        box_top = std::int64_t{height} / 2 - box / 2;
        box_bottom = box_top + box;
        box_left = place - box;
        box_right = place;
    }

    bool box_row(std::int64_t y) const { return y >= box_top && y < box_bottom; }
    bool square_row(std::int64_t y) const { return y >= square && y < 2 * square; }
    // Square k's columns; it shows bit 31 - k of the frame number.
    std::pair<std::int64_t, std::int64_t> square_columns(std::uint32_t k) const {
        return clip(square * (k + 1), square * (k + 2));
    }
    bool bit(std::uint32_t k) const { return (frame >> (31 - k)) & 1; }
    std::pair<std::int64_t, std::int64_t> box_columns() const { return clip(box_left, box_right); }
    std::pair<std::int64_t, std::int64_t> clip(std::int64_t from, std::int64_t to) const {
        from = std::clamp<std::int64_t>(from, 0, width);
        return {from, std::clamp<std::int64_t>(to, from, width)};
    }
};

// Where each of the 8 bars starts: the first column x with 8 x / width at least its number; the
// 9th entry is the width.
std::array<std::int64_t, 9> bar_starts(std::uint32_t width) {
    std::array<std::int64_t, 9> starts{};
    for (std::int64_t b = 0; b <= 8; ++b) starts[b] = (b * width + 7) / 8;
    return starts;
}

// Chroma pairs whose even column lies in [from, to): the bytes (or words) from the first such
// column up to the end of the last pair, inside the row.
std::pair<std::int64_t, std::int64_t> pair_columns(std::pair<std::int64_t, std::int64_t> columns, std::int64_t width) {
    const std::int64_t first = (columns.first + 1) & ~std::int64_t{1};
    const std::int64_t end = columns.second <= first ? first : ((columns.second - 1) & ~std::int64_t{1}) + 2;
    return {std::min(first, width), std::min(std::max(first, end), width)};
}

void add_noise(std::uint8_t* luma, std::size_t count, std::uint64_t frame) {
    std::uint64_t v = ((frame + 1) * 0x9E3779B97F4A7C15ull) | 1;
    for (std::size_t i = 0; i < count; ++i) {
        v ^= v << 13;
        v ^= v >> 7;
        luma[i] = static_cast<std::uint8_t>(std::clamp<int>(luma[i] + int(v & 15) - 8, kLumaBlack, kLumaWhite));
        v ^= v << 17;
    }
}

std::uint16_t p010_word(std::uint16_t code) { return static_cast<std::uint16_t>(code << 6); }

// Writes words little-endian.
void fill_words(std::uint8_t* row, std::int64_t from, std::int64_t to, std::uint16_t word) {
    for (std::int64_t x = from; x < to; ++x) {
        row[2 * x] = static_cast<std::uint8_t>(word & 0xFF);
        row[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
    }
}

}  // namespace

std::string_view capture_source_name(CaptureSource source) {
    return source == CaptureSource::TestPattern ? "TestPattern" : "Display";
}

std::optional<CaptureSource> parse_capture_source(std::string_view option) {
    if (option == "display") return CaptureSource::Display;
    if (option == "test-pattern") return CaptureSource::TestPattern;
    return std::nullopt;
}

void set_pattern_noise(bool on) { noise_switch.store(on); }
bool pattern_noise() { return noise_switch.load(); }

std::vector<std::uint8_t> draw_pattern_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
    return draw_pattern_nv12(width, height, frame, pattern_noise());
}

std::vector<std::uint8_t> draw_pattern_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t frame, bool noise) {
    // Drawn row by row in runs of one value: the bars first, then the squares and the box over
    // them, so a 1080p picture takes well under a millisecond.
    const std::size_t w = width;
    std::vector<std::uint8_t> picture(w * height * 3 / 2, 0);
    const Layout layout(width, height, frame, std::max<std::int64_t>(height / 3, 16));
    const auto& bars = sdr_bars();
    const auto starts = bar_starts(width);
    const auto scroll = static_cast<std::int64_t>((frame / 2) % 40);

    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = picture.data() + y * w;
        const std::int64_t ramp = ((40 * std::int64_t{y} / height) + scroll) % 40 - 20;
        for (std::size_t b = 0; b < 8; ++b)
            std::memset(row + starts[b],
                        static_cast<int>(std::clamp<std::int64_t>(bars[b][0] + ramp, kLumaBlack, kLumaWhite)),
                        static_cast<std::size_t>(starts[b + 1] - starts[b]));
        if (layout.square_row(y)) {
            for (std::uint32_t k = 0; k < kSquares; ++k) {
                const auto [from, to] = layout.square_columns(k);
                std::memset(row + from, layout.bit(k) ? kLumaWhite : kLumaBlack, static_cast<std::size_t>(to - from));
            }
        }
        if (layout.box_row(y)) {
            const auto [from, to] = layout.box_columns();
            std::memset(row + from, kLumaWhite, static_cast<std::size_t>(to - from));
        }
    }
    if (noise) add_noise(picture.data(), w * height, frame);

    // Every chroma row is the bars' row, with neutral pairs over the squares and the box (tested
    // at each pair's even column and its upper luma row).
    std::vector<std::uint8_t> bar_row(w);
    for (std::size_t b = 0; b < 8; ++b)
        for (std::int64_t x = starts[b] + (starts[b] & 1); x < starts[b + 1]; x += 2) {
            bar_row[x] = bars[b][1];
            if (std::size_t(x + 1) < w) bar_row[x + 1] = bars[b][2];
        }
    std::uint8_t* chroma = picture.data() + w * height;
    for (std::uint32_t j = 0; j < height / 2; ++j) {
        std::uint8_t* row = chroma + j * w;
        std::memcpy(row, bar_row.data(), w);
        const std::int64_t luma_row = 2 * std::int64_t{j};
        if (luma_row >= layout.square && j < layout.square) {
            const auto [from, to] = pair_columns(layout.clip(layout.square, (kSquares + 1) * layout.square), layout.width);
            std::memset(row + from, kNeutralChroma, static_cast<std::size_t>(to - from));
        }
        if (layout.box_row(luma_row)) {
            const auto [from, to] = pair_columns(layout.box_columns(), layout.width);
            std::memset(row + from, kNeutralChroma, static_cast<std::size_t>(to - from));
        }
    }
    return picture;
}

std::vector<std::uint8_t> draw_pattern_p010(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
    const std::size_t pitch = std::size_t{width} * 2;
    std::vector<std::uint8_t> picture(pitch * height * 3 / 2, 0);
    const Layout layout(width, height, frame, std::max<std::int64_t>(height / 6, 16));
    const auto& bars = hdr_bars();
    const auto starts = bar_starts(width);
    // Two squares side by side under the bars, in highlight white (left) and bright (right).
    const std::int64_t band = std::max<std::int64_t>(height / 4, 16);
    const std::int64_t band_top = 3 * std::int64_t{height} / 4 - band / 2;
    const std::int64_t band_bottom = band_top + band;
    const std::int64_t middle = width / 2;
    const auto left_square = layout.clip(middle - band - band / 4, middle - band / 4);
    const auto right_square = layout.clip(middle + band / 4, middle + band / 4 + band);
    const auto band_row = [&](std::int64_t y) { return y >= band_top && y < band_bottom; };

    std::vector<std::uint8_t> bar_row(pitch);
    for (std::size_t b = 0; b < 8; ++b) fill_words(bar_row.data(), starts[b], starts[b + 1], p010_word(bars[b][0]));
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = picture.data() + y * pitch;
        std::memcpy(row, bar_row.data(), pitch);
        if (band_row(y)) {
            fill_words(row, left_square.first, left_square.second, p010_word(kHdrHighlightWhite[0]));
            fill_words(row, right_square.first, right_square.second, p010_word(kHdrBright[0]));
        }
        if (layout.square_row(y)) {
            for (std::uint32_t k = 0; k < kSquares; ++k) {
                const auto [from, to] = layout.square_columns(k);
                fill_words(row, from, to, p010_word(layout.bit(k) ? kHdrHighlightWhite[0] : kHdrBlack[0]));
            }
        }
        if (layout.box_row(y)) {
            const auto [from, to] = layout.box_columns();
            fill_words(row, from, to, p010_word(kHdrHighlightWhite[0]));
        }
    }

    std::vector<std::uint8_t> chroma_row(pitch);
    for (std::size_t b = 0; b < 8; ++b)
        for (std::int64_t x = starts[b] + (starts[b] & 1); x < starts[b + 1]; x += 2) {
            fill_words(chroma_row.data(), x, x + 1, p010_word(bars[b][1]));
            if (x + 1 < std::int64_t{width}) fill_words(chroma_row.data(), x + 1, x + 2, p010_word(bars[b][2]));
        }
    std::uint8_t* chroma = picture.data() + pitch * height;
    for (std::uint32_t j = 0; j < height / 2; ++j) {
        std::uint8_t* row = chroma + j * pitch;
        std::memcpy(row, chroma_row.data(), pitch);
        const std::int64_t luma_row = 2 * std::int64_t{j};
        const auto neutral = [&](std::pair<std::int64_t, std::int64_t> columns) {
            const auto [from, to] = pair_columns(columns, layout.width);
            fill_words(row, from, to, p010_word(kHdrNeutralChroma));
        };
        if (luma_row >= layout.square && j < layout.square)
            neutral(layout.clip(layout.square, (kSquares + 1) * layout.square));
        if (band_row(luma_row)) {
            neutral(left_square);
            neutral(right_square);
        }
        if (layout.box_row(luma_row)) neutral(layout.box_columns());
    }
    return picture;
}

}  // namespace corvane::host

// The tone tables against values worked out from SMPTE ST 2084, the tone curve and the sRGB
// encoding; grey levels through the whole mapping; how the rows are shared among the workers.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "media/tone_mapping.hpp"

#include "converted_picture.hpp"

namespace corvane::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ToneMappingTables, PqLinearFollowsSt2084ScaledToTheReferenceWhite) {
    const auto tables = build_tone_tables();
    // L × 10000 / 203 of the PQ code i / 4095, worked out in double precision.
    const struct {
        std::size_t code;
        float linear;
    } entries[] = {
        {0, 0.0f},
        {1, 1.8152107372770843e-08f},
        {512, 0.0029275601264089346f},
        {1024, 0.025411853566765785f},
        {2048, 0.4549686014652252f},
        {2379, 1.0025240182876587f},
        {3000, 4.129063129425049f},
        {4095, 49.261085510253906f},  // 10000 cd/m²
    };
    for (const auto& entry : entries) {
        EXPECT_FLOAT_EQ(tables->pq_linear[entry.code], entry.linear) << "code " << entry.code;
    }
}

TEST(ToneMappingTables, DisplayRollsBrightLevelsOffAndEncodesSrgb) {
    const auto tables = build_tone_tables();
    // round(255 × sRGB(curve(level))), the curve k + w (1 − e^(−(v − k) / w)) above k = 0.8.
    const struct {
        std::size_t index;
        std::uint8_t value;
    } entries[] = {
        {0, 0},     {1, 0},      {26, 10},     {100, 29},    {4096, 188},  // 4096 / 8191 ≈ 0.5
        {6553, 231},                                                         // ≈ 0.8, the knee
        {8191, 247},                                                         // 1.0, the reference white
        {8192, 249},                                                         // 1.0625
        {8196, 253},                                                         // 1.3125
        {8974, 255}, {8975, 255},                                            // 49.9375 and the fixed last entry
    };
    for (const auto& entry : entries) {
        EXPECT_EQ(tables->display[entry.index], entry.value) << "entry " << entry.index;
    }
    for (std::size_t i = 1; i < kDisplayEntries; ++i) {
        ASSERT_LE(tables->display[i - 1], tables->display[i]) << "entry " << i;
    }
}

// A P010 picture of `height` rows; row y has the luma code levels[y % size] and the chroma pair
// (cb, cr). Columns past `visible_width` hold a bright code that must not show.
platform::MediaSample p010_picture(const PictureLayout& layout, const std::vector<std::uint16_t>& levels,
                                   std::uint16_t cb = 512, std::uint16_t cr = 512) {
    platform::MediaSample sample{.buffer = platform::MediaBuffer(layout.buffer_size())};
    auto bytes = sample.buffer->storage();
    const auto put = [&](std::size_t at, std::uint16_t code) {
        const auto word = static_cast<std::uint16_t>(code << 6 | (at & 0x3f));
        bytes[at] = static_cast<std::uint8_t>(word);
        bytes[at + 1] = static_cast<std::uint8_t>(word >> 8);
    };
    for (std::size_t y = 0; y < layout.decoded_height; ++y) {
        for (std::size_t x = 0; x < layout.stride / 2; ++x) {
            put(y * layout.stride + 2 * x, x < layout.visible_width ? levels[y % levels.size()] : 1000);
        }
    }
    for (std::size_t y = 0; y < (layout.decoded_height + 1) / 2; ++y) {
        for (std::size_t x = 0; x < layout.stride / 4; ++x) {
            const std::size_t at = std::size_t{layout.stride} * layout.decoded_height + y * layout.stride + 4 * x;
            put(at, cb);
            put(at + 2, cr);
        }
    }
    (void)sample.buffer->set_current_length(layout.buffer_size());
    return sample;
}

PictureLayout p010_layout(std::uint32_t width, std::uint32_t height, bool full_range = false) {
    return PictureLayout{.visible_width = width, .visible_height = height, .decoded_width = width,
                         .decoded_height = height, .stride = (width * 2 + 63) / 64 * 64, .p010 = true,
                         .full_range = full_range};
}

Bytes pixel(const PictureBuffer& rgba, std::size_t index) {
    return Bytes(rgba.begin() + static_cast<std::ptrdiff_t>(4 * index),
                 rgba.begin() + static_cast<std::ptrdiff_t>(4 * index + 4));
}

Bytes grey(std::uint16_t luma, bool full_range = false) {
    std::unique_ptr<ToneTables> tables;
    const PictureLayout layout = p010_layout(2, 2, full_range);
    const auto rgba = testing::tone_mapped(layout, tables, p010_picture(layout, {luma}));
    EXPECT_TRUE(rgba) << rgba.error().chain_text();
    return rgba ? pixel(*rgba, 0) : Bytes{};
}

TEST(ToneMappingP010, GreyLevelsAroundTheReferenceWhite) {
    EXPECT_EQ(grey(64), (Bytes{0, 0, 0, 255}));       // studio black
    EXPECT_EQ(grey(573), (Bytes{247, 247, 247, 255}));  // the first code at or above 203 cd/m²
    EXPECT_LT(grey(572)[0], 247);
    EXPECT_EQ(grey(614), (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(grey(940), (Bytes{255, 255, 255, 255}));  // studio white, 10000 cd/m²
    EXPECT_EQ(grey(1023), (Bytes{255, 255, 255, 255}));  // beyond studio white: clamped to 1.0
    EXPECT_EQ(grey(0), (Bytes{0, 0, 0, 255}));           // below studio black: clamped to 0
}

TEST(ToneMappingP010, FullRangeReadsTheWholeCodeRange) {
    EXPECT_EQ(grey(0, true), (Bytes{0, 0, 0, 255}));
    EXPECT_EQ(grey(1023, true), (Bytes{255, 255, 255, 255}));
    // Studio black is a dim grey in full range; the studio reading of code 573 is the
    // reference white, the full-range one a little darker.
    EXPECT_GT(grey(64, true)[0], 0);
    EXPECT_LT(grey(573, true)[0], 247);
}

TEST(ToneMappingP010, ChromaMovesEachChannelThroughTheBt2020ToBt709Matrix) {
    std::unique_ptr<ToneTables> tables;
    const PictureLayout layout = p010_layout(2, 2);
    // Strong Cr: red above the reference white, green and blue below zero after the matrix.
    const auto red = testing::tone_mapped(layout, tables, p010_picture(layout, {400}, 512, 900));
    ASSERT_TRUE(red);
    EXPECT_EQ(pixel(*red, 0), (Bytes{255, 0, 0, 255}));
    // Strong Cb: blue.
    const auto blue = testing::tone_mapped(layout, tables, p010_picture(layout, {300}, 900, 512));
    ASSERT_TRUE(blue);
    EXPECT_EQ(pixel(*blue, 0)[0], 0);
    EXPECT_GT(pixel(*blue, 0)[2], 200);
}

TEST(ToneMappingP010, EveryRowOfATallPictureIsMappedInPlace) {
    const std::vector<std::uint16_t> levels{64, 200, 350, 450, 520, 573, 614, 800, 940};
    std::vector<Bytes> expected;
    for (const std::uint16_t level : levels) expected.push_back(grey(level));

    PictureLayout layout = p010_layout(1920, 1088);
    layout.visible_width = 1918;
    layout.visible_height = 1081;  // odd: the last chunk is shorter and odd
    std::unique_ptr<ToneTables> tables;
    const auto rgba = testing::tone_mapped(layout, tables, p010_picture(layout, levels));
    ASSERT_TRUE(rgba) << rgba.error().chain_text();
    ASSERT_EQ(rgba->size(), std::size_t{1918} * 1081 * 4);
    for (std::size_t y = 0; y < 1081; ++y) {
        for (const std::size_t x : {std::size_t{0}, std::size_t{959}, std::size_t{1917}}) {
            ASSERT_EQ(pixel(*rgba, y * 1918 + x), expected[y % levels.size()]) << "row " << y << ", column " << x;
        }
    }
}

TEST(ToneMappingP010, BuildsTheTablesOnceAndTakesTheRangeFromEachPicture) {
    std::unique_ptr<ToneTables> tables;
    PictureLayout layout = p010_layout(2, 2);
    ASSERT_TRUE(testing::tone_mapped(layout, tables, p010_picture(layout, {573})));
    ASSERT_NE(tables, nullptr);
    const ToneTables* built = tables.get();
    EXPECT_FALSE(tables->full_range);
    layout.full_range = true;
    ASSERT_TRUE(testing::tone_mapped(layout, tables, p010_picture(layout, {573})));
    EXPECT_EQ(tables.get(), built);
    EXPECT_TRUE(tables->full_range);
}

TEST(ToneMappingWorkers, UseTheReportedProcessorsUpToEight) {
    EXPECT_EQ(tone_map_workers(0), 4u);
    EXPECT_EQ(tone_map_workers(1), 1u);
    EXPECT_EQ(tone_map_workers(7), 7u);
    EXPECT_EQ(tone_map_workers(8), 8u);
    EXPECT_EQ(tone_map_workers(16), 8u);
}

TEST(ToneMappingWorkers, ShareTheRowsInEvenChunks) {
    const struct {
        std::uint32_t height;
        unsigned workers;
        std::uint32_t rows;
    } cases[] = {
        {2160, tone_map_workers(16), 270},  // 8 chunks of 270
        {2160, tone_map_workers(1), 2160},  // one chunk
        {1080, 7, 156},                     // 154.3 rounded up to 155, then to an even 156
        {1081, 8, 136},
        {3, 4, 2},  // at least 2
        {1, 8, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tone_map_rows_per_chunk(c.height, c.workers), c.rows) << c.height << " rows on " << c.workers;
    }
}

}  // namespace
}  // namespace corvane::client

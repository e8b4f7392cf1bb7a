// A font's glyphs drawn at a line's size: as the GUI toolkit's own rasteriser (stb_truetype, which
// the toolkit bakes its glyphs with) scales, places and advances them; the font's missing-glyph
// box; and nothing for a character the font lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "corvane/typeset/glyph_painter.hpp"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <imstb_truetype.h>

namespace corvane::typeset {
namespace {

const FontFile kPaintedDejaVuSans{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0};
const FontFile kPaintedMicroHei{"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0};

// What the toolkit's rasteriser makes of a character at a line's size: its box from the pen on
// the baseline (y down) and its advance.
struct ToolkitGlyph {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float advance = 0;
};
std::optional<ToolkitGlyph> toolkit_glyph(const FontFile& font, char32_t c, float line_pixels) {
    std::ifstream in(font.path, std::ios::binary | std::ios::ate);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    stbtt_fontinfo info;
    if (bytes.empty() || !stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), font.index)))
        return std::nullopt;
    const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(c));
    if (glyph == 0) return std::nullopt;
    const float scale = stbtt_ScaleForPixelHeight(&info, line_pixels);
    ToolkitGlyph out;
    stbtt_GetGlyphBitmapBox(&info, glyph, scale, scale, &out.x0, &out.y0, &out.x1, &out.y1);
    int advance = 0;
    int bearing = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, &bearing);
    out.advance = static_cast<float>(advance) * scale;
    return out;
}

TEST(GlyphPainter, GlyphsAreScaledPlacedAndAdvancedAsTheToolkitsOwn) {
    const struct {
        FontFile font;
        char32_t c;
        float pixels;
    } cases[] = {
        {kPaintedDejaVuSans, U'a', 15}, {kPaintedDejaVuSans, U'Ж', 22}, {kPaintedDejaVuSans, U'ß', 12},
        {kPaintedMicroHei, U'東', 15},  {kPaintedMicroHei, U'京', 30},  {kPaintedMicroHei, U'ア', 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.font.path << " U+" << std::hex << std::uint32_t(c.c) << " at " << c.pixels);
        const auto expected = toolkit_glyph(c.font, c.c, c.pixels);
        ASSERT_TRUE(expected);
        const auto painter = GlyphPainter::open(c.font, c.pixels, GlyphPainter::Hinting::None);
        ASSERT_TRUE(painter);
        const auto glyph = painter->draw(c.c);
        ASSERT_TRUE(glyph);
        // Both round the outline's box outwards; the sizes the two scales give differ in the
        // sixty-fourth of a pixel FreeType keeps of a size.
        EXPECT_NEAR(glyph->left, expected->x0, 1);
        EXPECT_NEAR(glyph->top, -expected->y0, 1);
        EXPECT_NEAR(glyph->width, expected->x1 - expected->x0, 1);
        EXPECT_NEAR(glyph->height, expected->y1 - expected->y0, 1);
        EXPECT_NEAR(glyph->advance, expected->advance, 0.05);
        EXPECT_EQ(glyph->coverage.size(), std::size_t(glyph->width) * std::size_t(glyph->height));
        EXPECT_GT(std::ranges::count_if(glyph->coverage, [](std::uint8_t a) { return a > 128; }), 4) << "ink";
    }
}

TEST(GlyphPainter, ACharacterTheFontLacksHasNoGlyph) {
    const auto painter = GlyphPainter::open(kPaintedDejaVuSans, 15, GlyphPainter::Hinting::None);
    ASSERT_TRUE(painter);
    EXPECT_FALSE(painter->draw(U'東'));
    EXPECT_TRUE(painter->draw(U'a'));
    EXPECT_FALSE(GlyphPainter::open({"/nonexistent.ttf", 0}, 15, GlyphPainter::Hinting::None));
    EXPECT_FALSE(GlyphPainter::open(kPaintedDejaVuSans, 0, GlyphPainter::Hinting::None));
}

TEST(GlyphPainter, TheMissingGlyphBoxIsDrawnAtTheLineHeight) {
    const auto small = missing_glyph(kPaintedDejaVuSans, 15);
    const auto large = missing_glyph(kPaintedDejaVuSans, 30);
    ASSERT_TRUE(small && large);
    EXPECT_GT(small->width, 2);
    EXPECT_GT(small->height, 4);
    EXPECT_GT(small->advance, small->width / 2);
    EXPECT_EQ(small->coverage.size(), std::size_t(small->width) * std::size_t(small->height));
    EXPECT_GT(std::ranges::count_if(small->coverage, [](std::uint8_t a) { return a > 128; }), 8) << "ink";
    EXPECT_NEAR(large->height, small->height * 2, 2);
    // DejaVu's box is hollow: its middle is not inked.
    const auto middle = small->coverage[std::size_t(small->height / 2) * std::size_t(small->width) + std::size_t(small->width / 2)];
    EXPECT_LT(middle, 64);
    EXPECT_FALSE(missing_glyph({"/nonexistent.ttf", 0}, 15));
}

}  // namespace
}  // namespace corvane::typeset

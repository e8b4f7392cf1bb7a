// fontconfig's fonts for the characters a text's own font lacks, sorted once for a family and a
// weight, in the order fontconfig itself gives when asked for each character alone; what one font
// has; and which fonts a small rasteriser can draw.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "corvane/typeset/font_fallback.hpp"

namespace corvane::typeset {
namespace {

const FontFile kDejaVuSans{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0};

// fontconfig's first font with the character for a pattern that asks for it, as a text's font
// would ask for one character at a time.
std::optional<FontFile> first_asked_alone(char32_t c, const char* family, bool bold) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    std::optional<FontFile> first;
    for (int i = 0; fonts && i < fonts->nfont && !first; ++i) {
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, c)) continue;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
        first = FontFile{reinterpret_cast<const char*>(file), index};
    }
    if (fonts) FcFontSetDestroy(fonts);
    return first;
}

TEST(FontFallback, FontsComeInTheOrderFontconfigGivesForEachCharacterAlone) {
    struct Case {
        const char* family;
        bool bold;
        char32_t c;
    } const cases[] = {
        {"DejaVu Sans", false, U'Ж'},      {"DejaVu Sans", false, U'東'},      {"DejaVu Sans", true, U'東'},
        {"DejaVu Sans Mono", false, U'東'}, {"DejaVu Sans", false, U'\U0001D400'}, {"DejaVu Sans", false, U'ש'},
        {"DejaVu Sans", false, U'\u2318'}, {"DejaVu Sans Mono", false, U'\uFEFB'},
    };
    for (const auto& c : cases) {
        FontFallback fallback(c.family, c.bold);
        const auto fonts = fallback.fonts_with(c.c);
        const auto alone = first_asked_alone(c.c, c.family, c.bold);
        ASSERT_TRUE(alone) << c.family << " U+" << std::hex << std::uint32_t(c.c);
        ASSERT_FALSE(fonts.empty()) << c.family << " U+" << std::hex << std::uint32_t(c.c);
        EXPECT_EQ(fonts.front(), *alone) << c.family << " U+" << std::hex << std::uint32_t(c.c);
    }
}

TEST(FontFallback, ACharacterNoFontHasHasNoFont) {
    FontFallback fallback("DejaVu Sans", false);
    EXPECT_TRUE(fallback.fonts_with(U'\U0010FFFD').empty());
    EXPECT_TRUE(fallback.fonts_with(U'\u0378').empty()) << "unassigned";
}

TEST(FontFallback, TheCharactersOfOneFont) {
    const auto sans = FontCharacters::read(kDejaVuSans);
    ASSERT_TRUE(sans);
    EXPECT_TRUE(sans->has(U'Ж'));
    EXPECT_TRUE(sans->has(U'\uFEFB'));
    EXPECT_FALSE(sans->has(U'東'));
    EXPECT_FALSE(FontCharacters::read({"/nonexistent.ttf", 0}));
}

TEST(FontFallback, OnlyPlainOutlineFontsAreForASmallRasteriser) {
    EXPECT_TRUE(has_plain_outlines(kDejaVuSans));
    EXPECT_FALSE(has_plain_outlines({"/nonexistent.ttf", 0}));
    EXPECT_FALSE(has_plain_outlines({kDejaVuSans.path, 3})) << "no such face in the file";
    // A Type 1 font, where the system has one.
    for (const char* type1 : {"/usr/share/fonts/type1/urw-base35/NimbusMonoPS-Regular.t1",
                              "/usr/share/fonts/X11/Type1/NimbusRoman-Bold.pfb"}) {
        if (std::filesystem::exists(type1)) EXPECT_FALSE(has_plain_outlines({type1, 0})) << type1;
    }
    // The CJK font the tests install, a collection of TrueType faces.
    FontFallback fallback("DejaVu Sans", false);
    const auto cjk = fallback.fonts_with(U'東');
    ASSERT_FALSE(cjk.empty()) << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
    EXPECT_TRUE(std::ranges::any_of(cjk, has_plain_outlines));
}

}  // namespace
}  // namespace corvane::typeset

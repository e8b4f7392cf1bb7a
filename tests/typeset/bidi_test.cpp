// Lines in the order they are drawn: right-to-left runs turned round with their marks kept after
// their letters, brackets mirrored in them, Arabic letters in their joined presentation forms,
// and the characters that draw nothing left out. The expected forms are read from Unicode's
// tables by hand.
#include <gtest/gtest.h>

#include <string>

#include "corvane/base/utf8.hpp"
#include "corvane/typeset/bidi.hpp"

namespace corvane::typeset {
namespace {

std::string utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

TEST(Bidi, LinesComeInTheOrderTheyAreDrawn) {
    struct Case {
        const char* what;
        std::u32string text;
        std::u32string drawn;
    } const cases[] = {
        {"Latin with diacritics", U"Łódź · Škoda · İstanbul", U"Łódź · Škoda · İstanbul"},
        {"Cyrillic, Greek and CJK", U"Офис ПК · 東京 · Ελλάδα", U"Офис ПК · 東京 · Ελλάδα"},
        {"Hebrew turned round", U"שלום", U"םולש"},
        {"Arabic joined and turned round: meem initial, reh final, hah initial, beh medial, alef final",
         U"مرحبا", U"\uFE8E\uFE92\uFEA3\uFEAE\uFEE3"},
        {"a right-to-left name in an English sentence", U"Connect to مرحبا (PC)",
         U"Connect to \uFE8E\uFE92\uFEA3\uFEAE\uFEE3 (PC)"},
        {"lam with alef as one ligature", U"\u0644\u0627", U"\uFEFB"},
        {"two behs joined", U"\u0628\u0628", U"\uFE90\uFE91"},
        {"a non-joiner keeps them apart and draws nothing", U"\u0628\u200C\u0628", U"\uFE8F\uFE8F"},
        {"marks stay after their letters", U"\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD",
         U"\u05DD\u05D5\u05B9\u05DC\u05E9\u05B8\u05C1"},
        {"brackets mirrored in a right-to-left run", U"א(ב)ג", U"ג(ב)א"},
        {"numbers after a right-to-left word", U"שלום 123", U"123 םולש"},
        {"marks of direction draw nothing", U"a\u200Fb\u200E", U"ab"},
        {"each line on its own", U"שלום\nhi", U"םולש\nhi"},
        {"empty", U"", U""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(display_order(c.text)), utf8(c.drawn)) << c.what;
}

TEST(Bidi, LevelsAndTheirVisualOrder) {
    EXPECT_EQ(bidi_levels(U"ab שלום 12"), (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 1, 1, 2, 2}));
    // Rule L2: the level-2 stretch turned first, then everything at level 1 or above.
    const std::vector<std::uint8_t> levels{0, 1, 1, 2, 2, 0};
    EXPECT_EQ(visual_order(levels), (std::vector<std::size_t>{0, 3, 4, 2, 1, 5}));
    EXPECT_TRUE(visual_order({}).empty());
}

}  // namespace
}  // namespace corvane::typeset

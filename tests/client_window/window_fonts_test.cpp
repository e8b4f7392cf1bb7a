// The window's font atlas on a headless Dear ImGui: it grows by the characters a frame shows, in
// the frame after them and only then; a character no font has is DejaVu's box, not "?"; many
// different characters fill it up to its bound and no further; and it changes at most a few
// times a second, whatever a host sends. New characters go into free rows of its texture, which
// alone go to the renderer, and no glyph already there moves or changes; the texture grows when
// its rows are full, every glyph staying on its pixels; and over the bound the characters it keeps
// move together and still draw as themselves.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "corvane/base/utf8.hpp"
#include "support/recording_window_host.hpp"
#include "window/text_styles.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// Draws its text as the window's panels draw text from elsewhere.
class ShownText final : public platform::WindowApp {
public:
    explicit ShownText(TextStyles styles) : text(std::move(styles)) {}

    void update(platform::WindowFrame&) override {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##text");
        ImGui::TextUnformatted(text.shown(shown).c_str());
        ImGui::End();
    }
    platform::FontAtlasChange update_font_atlas(platform::WindowHost& host) override {
        const auto outcome = text.update_fonts(now);
        if (outcome.due) host.repainter()->request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*outcome.due - now));
        if (outcome.change.any()) last_change = outcome.change;
        return outcome.change;
    }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {}; }

    TextStyles text;
    std::string shown;
    std::chrono::steady_clock::time_point now{};
    platform::FontAtlasChange last_change{};
};

std::string characters_from(char32_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) append_utf8(text, first + static_cast<char32_t>(i));
    return text;
}

// A glyph of the font as the atlas's texture holds it, found through its texture coordinates:
// its pixels row by row, or nothing when the font has no glyph of its own for the character.
std::vector<std::uint8_t> glyph_pixels(const ImFont& font, char32_t c) {
    const ImFontGlyph* glyph = font.FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (!glyph) return {};
    const ImFontAtlas& atlas = *font.ContainerAtlas;
    const auto at = [](float uv, int size) { return static_cast<int>(std::lround(uv * float(size))); };
    std::vector<std::uint8_t> pixels;
    for (int y = at(glyph->V0, atlas.TexHeight); y < at(glyph->V1, atlas.TexHeight); ++y) {
        const auto* row = atlas.TexPixelsAlpha8 + static_cast<std::ptrdiff_t>(y) * atlas.TexWidth;
        pixels.insert(pixels.end(), row + at(glyph->U0, atlas.TexWidth), row + at(glyph->U1, atlas.TexWidth));
    }
    return pixels;
}

std::string boxes(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) append_utf8(text, 0xFFFD);
    return text;
}

class WindowFontsTest : public ::testing::Test {
protected:
    // The text in a frame, at a time a second (or `after`) after the last.
    std::string drawn(std::string text, std::chrono::milliseconds after = 1s) {
        app_.shown = std::move(text);
        app_.now += after;
        platform::WindowFrame frame{.host = host_};
        gui_.frame(app_, frame);
        return test::glyph_text(gui_.drawn_glyphs());
    }
    void use_bound(std::size_t most) {
        app_.text = TextStyles::load(kDejaVuFolder, 1.0f, {.most_characters = most});
        gui_.build_fonts();
    }
    // The pictures of the characters' glyphs in the body's font.
    std::map<char32_t, std::vector<std::uint8_t>> pictures(const std::u32string& characters) const {
        std::map<char32_t, std::vector<std::uint8_t>> out;
        for (const char32_t c : characters) out[c] = glyph_pixels(*app_.text.font(TextStyle::Body), c);
        return out;
    }

    test::RecordingWindowHost host_;
    test::HeadlessGui gui_;
    ShownText app_{TextStyles::load(kDejaVuFolder, 1.0f)};
};

TEST_F(WindowFontsTest, TheAtlasGrowsByTheCharactersShownAndOnlyThen) {
    EXPECT_EQ(drawn("Corvane · Den × 2…"), "Corvane·Den×2…");
    EXPECT_EQ(gui_.font_builds(), 0u) << "Latin-1 and the window's symbols are there from the start";
    const struct {
        const char* name;
        const char* glyphs;
    } cases[] = {
        {"Łódź", "Łódź"},
        {"Škoda İstanbul", "Škodaİstanbul"},
        {"Офис ПК · 東京 · Ελλάδα", "ОфисПК·東京·Ελλάδα"},
        {"שלום", "םולש"},
        {"مرحبا", "\uFE8E\uFE92\uFEA3\uFEAE\uFEE3"},
    };
    std::size_t builds = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(drawn(c.name), c.glyphs) << c.name;
        EXPECT_EQ(gui_.font_builds(), ++builds) << c.name << ": one build for its new characters";
        EXPECT_EQ(drawn(c.name), c.glyphs) << c.name;
        EXPECT_EQ(gui_.font_builds(), builds) << c.name << ": no build for characters the atlas has";
    }
    // What earlier frames brought stays while there is room.
    EXPECT_EQ(drawn("Łódź 東京"), "Łódź東京");
    EXPECT_EQ(gui_.font_builds(), builds);
}

TEST_F(WindowFontsTest, ACharacterNoFontHasIsTheBoxAndIsNotLookedForAgain) {
    // U+0378 is unassigned; U+10FFFD no font has, and the toolkit keeps no character beyond
    // U+FFFF.
    const auto glyphs = drawn("a\u0378b\U0010FFFDc?");
    EXPECT_EQ(glyphs, "a\uFFFDb\uFFFDc?");
    EXPECT_EQ(gui_.font_builds(), 0u);
    // The box is DejaVu's, drawn as a glyph of its own on the line.
    const auto placed = gui_.drawn_glyphs();
    ASSERT_EQ(placed.size(), 6u);
    EXPECT_GT(placed[1].right - placed[1].left, 3.0f);
    EXPECT_GT(placed[1].bottom - placed[1].top, 6.0f);
    EXPECT_GE(placed[1].left, placed[0].right - 1.0f);
    drawn("a\u0378b");
    EXPECT_EQ(gui_.font_builds(), 0u);
}

TEST_F(WindowFontsTest, ManyDifferentCharactersFillTheAtlasUpToItsBound) {
    use_bound(20);
    // 60 ideographs: the first 20 drawn, the rest boxes.
    const std::string many = characters_from(0x4E00, 60);
    EXPECT_EQ(drawn(many), characters_from(0x4E00, 20) + boxes(40));
    EXPECT_EQ(gui_.font_builds(), 1u);
    EXPECT_EQ(app_.text.fonts().characters(), 20u);
    // The same text again builds nothing: what did not fit waits for room.
    drawn(many);
    EXPECT_EQ(gui_.font_builds(), 1u);
    // Once fewer are shown, those that were left out come in.
    EXPECT_EQ(drawn(characters_from(0x4E00 + 50, 10)), characters_from(0x4E00 + 50, 10));
    EXPECT_EQ(gui_.font_builds(), 2u);
    EXPECT_EQ(app_.text.fonts().characters(), 20u);
}

TEST_F(WindowFontsTest, AFullAtlasIsNotBuiltAgainForTwoSeconds) {
    use_bound(20);
    drawn(characters_from(0x4E00, 20));
    ASSERT_EQ(gui_.font_builds(), 1u);
    host_.recorded_repaints().take_shortest();
    // New characters 1.5 s later wait, and a frame is asked for when they are due.
    EXPECT_EQ(drawn(characters_from(0x5000, 5), 1500ms), boxes(5));
    EXPECT_EQ(gui_.font_builds(), 1u);
    EXPECT_EQ(host_.recorded_repaints().take_shortest(), std::chrono::milliseconds(500));
    EXPECT_EQ(drawn(characters_from(0x5000, 5), 500ms), characters_from(0x5000, 5));
    EXPECT_EQ(gui_.font_builds(), 2u);
}

TEST_F(WindowFontsTest, TheDefaultBoundKeepsTheAtlasWithinItsSize) {
    // Far more ideographs than fit: the atlas takes as many as its bound and stays within
    // 2048 × 4096 pixels (the bound aims at 2048 × 2048 as the glyphs pack).
    drawn(characters_from(0x4E00, 8000));
    const std::size_t most = app_.text.fonts().most_characters();
    EXPECT_LT(most, 8000u);
    EXPECT_EQ(app_.text.fonts().characters(), most);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_LE(std::size_t(atlas.TexWidth) * std::size_t(atlas.TexHeight), std::size_t(2048) * 4096);
    EXPECT_EQ(gui_.font_builds(), 1u);
}

TEST_F(WindowFontsTest, BuildsComeAtMostThreeTimesASecond) {
    // New characters every frame, frames 100 ms apart, as a host could send them.
    std::size_t built = 0;
    for (int frame = 0; frame < 11; ++frame) {
        app_.shown = characters_from(0x4E00 + static_cast<char32_t>(frame) * 10, 10);
        app_.now += 100ms;
        host_.recorded_repaints().take_shortest();
        platform::WindowFrame window_frame{.host = host_};
        gui_.frame(app_, window_frame);
        if (gui_.font_builds() > built) {
            built = gui_.font_builds();
        } else {
            // Held back: a frame is asked for when the next build is due.
            const auto asked = host_.recorded_repaints().take_shortest();
            ASSERT_TRUE(asked) << "frame " << frame;
            EXPECT_LE(*asked, 1000ms) << "frame " << frame;
        }
    }
    // Frames at 0.1 to 1.1 s: three builds in the first second, and the fourth a second after the
    // first.
    EXPECT_EQ(built, 4u);
}

// With 1,200 ideographs in the atlas, ten new ones take a few shelves of free rows: only those
// rows change, and no glyph already there moves or changes.
TEST_F(WindowFontsTest, NewCharactersGoIntoFreeRowsAndNothingElseMoves) {
    drawn(characters_from(0x4E00, 1200));
    ASSERT_EQ(app_.text.fonts().characters(), 1200u);
    const std::u32string held = U"aé\uFFFD\u4E00\u5000\u52AF";
    const auto before = pictures(held);
    for (const auto& [c, picture] : before) ASSERT_FALSE(picture.empty()) << std::uint32_t(c);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const int height = atlas.TexHeight;
    app_.last_change = {};
    EXPECT_EQ(drawn(characters_from(0x6000, 10), 3s), characters_from(0x6000, 10));
    const auto change = app_.last_change;
    EXPECT_FALSE(change.whole);
    EXPECT_GT(change.rows, 0);
    EXPECT_LT(change.rows, 100) << "the rows of a few shelves, not the texture's " << height;
    EXPECT_EQ(atlas.TexHeight, height);
    EXPECT_EQ(pictures(held), before) << "a glyph already in the atlas moved or changed";
    EXPECT_TRUE(gui_.uploaded_fonts_are_the_atlas()) << "a glyph went where no change said";
}

// A texture whose rows are full grows: every glyph stays on its pixels, and what was drawn
// before draws as before.
TEST_F(WindowFontsTest, TheTextureGrowsKeepingEveryGlyphOnItsPixels) {
    const std::string first = characters_from(0x4E00, 100);
    EXPECT_EQ(drawn(first), first);
    const std::u32string held = U"aé\uFFFD\u4E00\u4E63";
    const auto before = pictures(held);
    const int height = ImGui::GetIO().Fonts->TexHeight;
    drawn(characters_from(0x5000, 1500), 3s);
    EXPECT_EQ(app_.text.fonts().characters(), 1600u);
    EXPECT_GT(ImGui::GetIO().Fonts->TexHeight, height);
    EXPECT_TRUE(app_.last_change.whole);
    EXPECT_EQ(pictures(held), before);
    EXPECT_EQ(drawn(first, 3s), first);
    EXPECT_TRUE(gui_.uploaded_fonts_are_the_atlas());
}

// Over the bound the characters the atlas keeps move together into rows emptied of the others,
// and draw as they did; those it lets go have no glyph left.
TEST_F(WindowFontsTest, OverTheBoundTheKeptCharactersMoveAndDrawAsThemselves) {
    use_bound(20);
    drawn(characters_from(0x4E00, 20));
    std::u32string first;
    for (char32_t c = 0x4E00; c < 0x4E00 + 20; ++c) first.push_back(c);
    const auto before = pictures(first);
    EXPECT_EQ(drawn(characters_from(0x5000, 10), 3s), characters_from(0x5000, 10));
    EXPECT_EQ(app_.text.fonts().characters(), 20u);
    // The new ones first, then the earlier ones while there is room.
    const auto after = pictures(first);
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i < 10) EXPECT_EQ(after.at(first[i]), before.at(first[i])) << i;
        else EXPECT_TRUE(after.at(first[i]).empty()) << i;
    }
    EXPECT_EQ(drawn(characters_from(0x4E00, 10), 3s), characters_from(0x4E00, 10));
    EXPECT_TRUE(gui_.uploaded_fonts_are_the_atlas());
}

}  // namespace
}  // namespace corvane::client

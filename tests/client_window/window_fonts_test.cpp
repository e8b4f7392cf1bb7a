// The window's font atlas on a headless Dear ImGui: it grows by the characters a frame shows, in
// the frame after them and only then; a character no font has is DejaVu's box, not "?"; many
// different characters fill it up to its bound and no further; and it is built at most a few
// times a second, whatever a host sends.
#include <gtest/gtest.h>

#include <imgui.h>

#include <string>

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
    bool rebuild_fonts(platform::WindowHost& host) override {
        const auto outcome = text.rebuild_fonts(now);
        if (outcome.due) host.repainter()->request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*outcome.due - now));
        return outcome.built;
    }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {}; }

    TextStyles text;
    std::string shown;
    std::chrono::steady_clock::time_point now{};
};

std::string characters_from(char32_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) append_utf8(text, first + static_cast<char32_t>(i));
    return text;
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
    void use_bound(std::size_t most) { app_.text = TextStyles::load(kDejaVuFolder, 1.0f, {.most_characters = most}); }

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

}  // namespace
}  // namespace corvane::client

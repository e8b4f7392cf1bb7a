// The runner's record of the frame on the screen: a frame that would draw the same is told apart
// from one that changes anything the screen shows, on the toolkit's real draw lists.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <vector>
#include <string>

#include <imgui.h>

#include "linux/opaque_pictures.hpp"
#include "linux/shown_frame.hpp"

namespace corvane::platform {
namespace {

const auto kPicture = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
const auto kOtherPicture = reinterpret_cast<ImTextureID>(std::uintptr_t{8});

// What a frame draws, and what it is drawn with.
struct Drawing {
    ImTextureID texture = kPicture;
    ImVec2 corner{20, 10};
    ImU32 tint = IM_COL32(255, 255, 255, 255);
    ImVec4 clip{0, 0, 200, 100};
    std::string text = "Desk";
    std::array<int, 2> framebuffer{200, 100};
    std::array<float, 4> clear{0.1f, 0.1f, 0.1f, 1.0f};
    std::uint64_t texture_writes = 1;
    std::uint64_t font_builds = 1;
};

class ShownFrameTest : public ::testing::Test {
protected:
    ShownFrameTest() : context_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(200, 100);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~ShownFrameTest() override { ImGui::DestroyContext(context_); }

    // A frame of the toolkit's drawn by `paint` on a display of the size given.
    ImDrawData& render(const std::function<void(ImDrawList&)>& paint, ImVec2 display = ImVec2(200, 100)) {
        ImGui::GetIO().DisplaySize = display;
        ImGui::NewFrame();
        paint(*ImGui::GetBackgroundDrawList());
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

    // Draws the frame with the toolkit and hands it to the record.
    bool take(ShownFrame& shown, const Drawing& drawing) {
        ImGui::NewFrame();
        ImDrawList& list = *ImGui::GetBackgroundDrawList();
        list.PushClipRect(ImVec2(drawing.clip.x, drawing.clip.y), ImVec2(drawing.clip.z, drawing.clip.w));
        list.AddImage(drawing.texture, drawing.corner, ImVec2(drawing.corner.x + 160, drawing.corner.y + 80),
                      ImVec2(0, 0), ImVec2(1, 1), drawing.tint);
        list.AddText(ImVec2(4, 4), IM_COL32(255, 255, 255, 255), drawing.text.c_str());
        list.PopClipRect();
        ImGui::Render();
        return shown.take(FrameContent{.draw_data = *ImGui::GetDrawData(),
                                       .framebuffer = drawing.framebuffer,
                                       .clear_colour = drawing.clear,
                                       .texture_writes = drawing.texture_writes,
                                       .font_builds = drawing.font_builds});
    }

private:
    ImGuiContext* context_;
};

TEST_F(ShownFrameTest, TheFirstFrameIsDrawnAndTheSameFrameAgainIsNot) {
    ShownFrame shown;
    EXPECT_TRUE(take(shown, Drawing{}));
    EXPECT_FALSE(take(shown, Drawing{}));
    EXPECT_FALSE(take(shown, Drawing{}));
}

TEST_F(ShownFrameTest, AnythingTheScreenWouldShowOtherwiseIsAChange) {
    const struct {
        const char* what;
        std::function<void(Drawing&)> change;
    } cases[] = {
        {"a new picture in the same texture", [](Drawing& d) { d.texture_writes += 1; }},
        {"another texture", [](Drawing& d) { d.texture = kOtherPicture; }},
        {"the font atlas changed", [](Drawing& d) { d.font_builds += 1; }},
        {"the picture a pixel further right", [](Drawing& d) { d.corner.x += 1; }},
        {"the picture tinted", [](Drawing& d) { d.tint = IM_COL32(255, 255, 255, 128); }},
        {"a narrower clip", [](Drawing& d) { d.clip.z -= 1; }},
        {"other text", [](Drawing& d) { d.text = "Den"; }},
        {"a resized window", [](Drawing& d) { d.framebuffer = {201, 100}; }},
        {"another clear colour", [](Drawing& d) { d.clear[2] = 0.2f; }},
    };
    for (const auto& c : cases) {
        ShownFrame shown;
        ASSERT_TRUE(take(shown, Drawing{})) << c.what;
        Drawing changed;
        c.change(changed);
        EXPECT_TRUE(take(shown, changed)) << c.what;
        EXPECT_FALSE(take(shown, changed)) << c.what << ", drawn once";
        EXPECT_TRUE(take(shown, Drawing{})) << c.what << ", and back";
    }
}

// Drawing wholly within the part that windows of their own cover (the host's picture and what
// lies over it) does not change what the frame shows; it is counted apart.
TEST_F(ShownFrameTest, DrawingWhollyWithinTheHiddenPartIsCountedApart) {
    const PixelRect hidden{20, 10, 180, 90};
    const auto frame = [&](ImVec2 mark, std::uint64_t font_builds = 1) {
        return FrameContent{.draw_data = render([&](ImDrawList& list) {
                                list.AddImage(kPicture, ImVec2(20, 10), ImVec2(180, 90));
                                // A pointer's picture: a command of its own (the toolkit joins what
                                // follows with the same texture and clip into one).
                                list.AddImage(kOtherPicture, mark, ImVec2(mark.x + 10, mark.y + 10));
                                list.AddText(ImVec2(4, 92), IM_COL32(255, 255, 255, 255), "Desk");
                            }),
                            .framebuffer = {200, 100},
                            .font_builds = font_builds,
                            .hidden = hidden};
    };
    ShownFrame shown;
    EXPECT_TRUE(shown.take(frame(ImVec2(50, 40))));
    EXPECT_TRUE(shown.hidden_changed());
    EXPECT_FALSE(shown.take(frame(ImVec2(50, 40))));
    EXPECT_FALSE(shown.hidden_changed());
    EXPECT_FALSE(shown.take(frame(ImVec2(60, 40)))) << "a mark moved within the hidden part";
    EXPECT_TRUE(shown.hidden_changed());
    EXPECT_TRUE(shown.take(frame(ImVec2(175, 40)))) << "a mark moved across the hidden part's edge";
    EXPECT_TRUE(shown.take(frame(ImVec2(60, 40)))) << "and back";
    // Glyphs over the picture may change with the same draw lists when the atlas changes:
    // the parts over the picture are drawn again too.
    EXPECT_TRUE(shown.take(frame(ImVec2(60, 40), 2))) << "the font atlas changed";
    EXPECT_TRUE(shown.hidden_changed());
}

// The picture may go to windows of its own where it is drawn one texel a pixel within whole
// pixels and what is drawn after it covers only a few small parts of it.
TEST_F(ShownFrameTest, APictureIsLoneWithAFewSmallPartsDrawnOverIt) {
    const ImU32 kRed = IM_COL32(255, 0, 0, 255);
    const auto picture = [](ImDrawList& list) { list.AddImage(kPicture, ImVec2(100, 50), ImVec2(700, 450)); };
    const struct {
        const char* what;
        std::function<void(ImDrawList&)> paint;
        // The place and the first texel shown, and the parts covered; none when not lone.
        std::optional<std::tuple<PixelRect, std::int32_t, std::int32_t>> lone;
        std::vector<PixelRect> covers;
    } cases[] = {
        {"the picture alone", picture, {{{100, 50, 700, 450}, 0, 0}}, {}},
        {"a mark drawn before it", [&](ImDrawList& l) { l.AddRectFilled({200, 100}, {210, 110}, kRed); picture(l); },
         {{{100, 50, 700, 450}, 0, 0}}, {}},
        {"a mark drawn over it", [&](ImDrawList& l) { picture(l); l.AddRectFilled({200, 100}, {210, 110}, kRed); },
         {{{100, 50, 700, 450}, 0, 0}}, {{200, 100, 210, 110}}},
        {"a bar reaching a pixel and a half into its top",
         [&](ImDrawList& l) { picture(l); l.AddRectFilled({0, 0}, {800, 51.5f}, kRed); },
         {{{100, 50, 700, 450}, 0, 0}}, {{100, 50, 700, 52}}},
        {"the bar and a mark far from it",
         [&](ImDrawList& l) {
             picture(l);
             l.AddRectFilled({0, 0}, {800, 51.5f}, kRed);
             l.AddImage(kOtherPicture, {400, 300}, {416, 316});
         },
         {{{100, 50, 700, 450}, 0, 0}}, {{100, 50, 700, 52}, {400, 300, 416, 316}}},
        {"two marks close together, as one",
         [&](ImDrawList& l) {
             picture(l);
             l.AddRectFilled({400, 300}, {416, 316}, kRed);
             l.AddRectFilled({420, 300}, {430, 320}, kRed);
         },
         {{{100, 50, 700, 450}, 0, 0}}, {{400, 300, 430, 320}}},
        {"a panel too large over it", [&](ImDrawList& l) { picture(l); l.AddRectFilled({150, 100}, {450, 400}, kRed); },
         std::nullopt, {}},
        {"five marks apart",
         [&](ImDrawList& l) {
             picture(l);
             // Each a command of its own: the textures take turns.
             for (int i = 0; i < 5; ++i) {
                 const ImVec2 low(150.0f + 100 * i, 100);
                 const ImVec2 high(160.0f + 100 * i, 110);
                 if (i % 2 == 0) l.AddRectFilled(low, high, kRed);
                 else l.AddImage(kOtherPicture, low, high);
             }
         },
         std::nullopt, {}},
        {"drawn twice", [&](ImDrawList& l) { picture(l); l.AddImage(kPicture, {0, 0}, {60, 40}); }, std::nullopt, {}},
        {"tinted", [](ImDrawList& l) { l.AddImage(kPicture, {100, 50}, {700, 450}, {0, 0}, {1, 1}, IM_COL32(255, 255, 255, 128)); },
         std::nullopt, {}},
        {"twice its size", [](ImDrawList& l) { l.AddImage(kPicture, {100, 50}, {1300, 850}); }, std::nullopt, {}},
        {"half a pixel off", [](ImDrawList& l) { l.AddImage(kPicture, {100.5f, 50}, {700.5f, 450}); }, std::nullopt, {}},
        {"clipped on its left",
         [](ImDrawList& l) {
             l.PushClipRect({130, 0}, {800, 600});
             l.AddImage(kPicture, {100, 50}, {700, 450});
             l.PopClipRect();
         },
         {{{130, 50, 700, 450}, 30, 0}}, {}},
    };
    for (const auto& c : cases) {
        ImDrawData& frame = render(c.paint, ImVec2(800, 600));
        const auto lone = lone_picture(frame, kPicture, 600, 400);
        ASSERT_EQ(lone.has_value(), c.lone.has_value()) << c.what;
        if (!lone) continue;
        const auto& [place, x, y] = *c.lone;
        EXPECT_EQ(lone->place, place) << c.what;
        EXPECT_EQ(lone->source_x, x) << c.what;
        EXPECT_EQ(lone->source_y, y) << c.what;
        EXPECT_EQ(lone->covers, c.covers) << c.what;
    }
}

}  // namespace
}  // namespace corvane::platform

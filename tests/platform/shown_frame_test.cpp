// The runner's record of the frame on the screen: a frame that would draw the same is told apart
// from one that changes anything the screen shows, on the toolkit's real draw lists.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <imgui.h>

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
                                       .texture_writes = drawing.texture_writes});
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

}  // namespace
}  // namespace corvane::platform

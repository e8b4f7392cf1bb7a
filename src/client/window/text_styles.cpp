#include "window/text_styles.hpp"

#include <cmath>
#include <system_error>

#include <imgui.h>

#include "corvane/base/log.hpp"
#include "window/app.hpp"

namespace corvane::client {

namespace {

// Basic Latin and Latin-1 (the "×" of sizes among them), and the ellipsis of "Reconnecting…".
constexpr ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0};

// What the panels ask for: index 0 to 3 are the text styles, in their enum's order.
struct Wanted {
    const char* file;
    float size;
    FontFamily family;
};
constexpr std::array<Wanted, 7> kWanted{{
    {"DejaVuSans.ttf", 12.0f, FontFamily::Proportional},      // small
    {"DejaVuSans.ttf", 15.0f, FontFamily::Proportional},      // body
    {"DejaVuSans-Bold.ttf", 22.0f, FontFamily::Proportional}, // heading
    {"DejaVuSansMono.ttf", 13.0f, FontFamily::Monospace},     // monospace
    {"DejaVuSans.ttf", 18.0f, FontFamily::Proportional},      // the waiting text
    {"DejaVuSansMono.ttf", 40.0f, FontFamily::Monospace},     // the pairing code
    {"DejaVuSans.ttf", 14.0f, FontFamily::Proportional},      // notices
}};

ImFont* add_font(const std::filesystem::path& file, float pixels) {
    auto& fonts = *ImGui::GetIO().Fonts;
    std::error_code code;
    if (std::filesystem::is_regular_file(file, code)) {
        if (ImFont* font = fonts.AddFontFromFileTTF(file.c_str(), pixels, nullptr, kGlyphs)) return font;
    }
    log::warn(kWindowLog, "font {} is missing: the toolkit's own font stands in", file.string());
    ImFontConfig config;
    config.SizePixels = std::round(pixels);
    return fonts.AddFontDefault(&config);
}

}  // namespace

TextStyles TextStyles::load(const std::filesystem::path& folder, float pixels_per_point) {
    TextStyles styles;
    auto& io = ImGui::GetIO();
    // Body first: the atlas's first font is the toolkit's default.
    constexpr std::array<std::size_t, 7> kOrder{1, 0, 2, 3, 4, 5, 6};
    for (const std::size_t i : kOrder) {
        const Wanted& wanted = kWanted[i];
        styles.baked_[i] = Baked{add_font(folder / wanted.file, wanted.size * pixels_per_point), wanted.size, wanted.family};
    }
    // Glyphs are baked at the screen's pixels and drawn at points.
    io.FontGlobalScale = 1.0f / pixels_per_point;
    io.FontDefault = styles.baked_[1].font;
    return styles;
}

ImFont* TextStyles::font(TextStyle style) const { return baked_[static_cast<std::size_t>(style)].font; }

float TextStyles::size_of(TextStyle style) const { return baked_[static_cast<std::size_t>(style)].size; }

ImFont* TextStyles::font_at(FontFamily family, float size) const {
    const Baked* best = nullptr;
    for (const auto& baked : baked_) {
        if (baked.family != family || !baked.font) continue;
        if (!best || std::abs(baked.size - size) < std::abs(best->size - size)) best = &baked;
    }
    return best ? best->font : ImGui::GetFont();
}

}  // namespace corvane::client

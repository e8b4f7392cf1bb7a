/*
 * Gives the window its fonts by style or by family and size, and turns text into the form that is
 * drawn. Loading bakes a fixed set of faces for the screen's scale and remembers which face
 * belongs to which entry. Text beyond ASCII is reported to the shared fonts as it is prepared, and
 * the regular font update works from there.
 */
#include "window/text_styles.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "corvane/base/utf8.hpp"
#include "corvane/typeset/bidi.hpp"

namespace corvane::client {

namespace {

// What the panels ask for: index 0 to 3 are the text styles, in their enum's order.
struct Wanted {
    const char* file;
    const char* family;  // as fontconfig knows the file
    bool bold;
    // In points; loading multiplies it by the screen's scale, so 15 becomes 30 pixels at 2 pixels
    // per point.
    float size;
    FontFamily kind;
    bool any_character;
};
// The position is the key: a style's enum value indexes this table's entries once loaded. A new
// entry belongs at the end, and its index must also join the loading order.
constexpr std::array<Wanted, 7> kWanted{{
    {"DejaVuSans.ttf", "DejaVu Sans", false, 12.0f, FontFamily::Proportional, true},        // small
    {"DejaVuSans.ttf", "DejaVu Sans", false, 15.0f, FontFamily::Proportional, true},        // body
    {"DejaVuSans-Bold.ttf", "DejaVu Sans", true, 22.0f, FontFamily::Proportional, true},    // heading
    {"DejaVuSansMono.ttf", "DejaVu Sans Mono", false, 13.0f, FontFamily::Monospace, true},  // monospace
    {"DejaVuSans.ttf", "DejaVu Sans", false, 18.0f, FontFamily::Proportional, true},        // the waiting text
    {"DejaVuSansMono.ttf", "DejaVu Sans Mono", false, 40.0f, FontFamily::Monospace, false}, // the pairing code
    {"DejaVuSans.ttf", "DejaVu Sans", false, 14.0f, FontFamily::Proportional, true},        // notices
}};

std::u32string characters_of(std::string_view text) {
    std::u32string characters;
    characters.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8(text, at);
        characters.push_back(c.value);
        at += c.length;
    }
    return characters;
}

// The cast matters where `char` is signed: the byte 0xC3 would be negative there and pass as
// ASCII.
bool plain_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

TextStyles TextStyles::load(const std::filesystem::path& folder, float pixels_per_point, WindowFonts::Bounds bounds) {
    TextStyles styles;
    // Body first: the atlas's first font is the toolkit's default.
    constexpr std::array<std::size_t, 7> kOrder{1, 0, 2, 3, 4, 5, 6};
    std::vector<WindowFace> faces;
    for (const std::size_t i : kOrder) {
        const Wanted& wanted = kWanted[i];
        // The face's number is its place in the loading order, not in the table: body (1) gets
        // face 0 and small (0) gets face 1.
        styles.baked_[i] = Baked{faces.size(), wanted.size, wanted.kind};
        faces.push_back(WindowFace{.file = folder / wanted.file,
                                   .family = wanted.family,
                                   .bold = wanted.bold,
                                   .pixels = wanted.size * pixels_per_point,
                                   .any_character = wanted.any_character});
    }
    styles.fonts_ = std::make_shared<WindowFonts>(std::move(faces), bounds);
    // Glyphs are baked at the screen's pixels and drawn at points.
    ImGui::GetIO().FontGlobalScale = 1.0f / pixels_per_point;
    return styles;
}

ImFont* TextStyles::font(TextStyle style) const { return fonts_->font(baked_[static_cast<std::size_t>(style)].face); }

float TextStyles::size_of(TextStyle style) const { return baked_[static_cast<std::size_t>(style)].size; }

// Takes the nearest baked size of the family; callers still draw at the size they want. Monospace
// 12 finds the 13 point face. On a tie the earlier entry wins, so proportional 13 finds 12, not
// 14. A family without a face falls back to the toolkit's current font.
ImFont* TextStyles::font_at(FontFamily family, float size) const {
    const Baked* best = nullptr;
    for (const auto& baked : baked_) {
        if (baked.family != family) continue;
        if (!best || std::abs(baked.size - size) < std::abs(best->size - size)) best = &baked;
    }
    return best ? fonts_->font(best->face) : ImGui::GetFont();
}

std::string TextStyles::shown(std::string_view text) const {
    if (plain_ascii(text)) return std::string(text);
    const auto drawn = typeset::display_order(characters_of(text));
    // Notes the characters after reordering, since those are the ones that get drawn.
    fonts_->note(drawn);
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : drawn) append_utf8(out, c);
    return out;
}

// For text that isn't passed through `shown`: it only reports the characters, in the order they
// came.
void TextStyles::note(std::string_view text) const {
    if (!plain_ascii(text)) fonts_->note(characters_of(text));
}

WindowFonts::Outcome TextStyles::update_fonts(std::chrono::steady_clock::time_point now) const { return fonts_->update(now); }

}  // namespace corvane::client

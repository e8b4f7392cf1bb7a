/*
 * Writes glyph coverage straight into the font atlas's pixel buffers and notes what has to be
 * uploaded again. Writing and clearing change the byte buffer, and the RGBA one when it exists,
 * then report their rows to touch(), which keeps them as one span until take_change() hands it
 * over. Growing replaces the buffers and sets a flag of its own; pointers into the old buffers and
 * coordinates computed earlier no longer hold after it.
 */
#include "window/atlas_texture.hpp"

#include <algorithm>
#include <cstring>

#include <imgui.h>

namespace corvane::client {

namespace {

// The toolkit's RGBA texture is white, its alpha the coverage.
constexpr std::uint32_t rgba_of(std::uint8_t coverage) { return IM_COL32(255, 255, 255, coverage); }

// The atlas frees its pixel buffers through the toolkit's allocator, so the replacement must come
// from there too. The old buffer is freed here, and `count` must be no less than `old_count`.
template <typename Pixel>
Pixel* grown_buffer(Pixel* old, std::size_t old_count, std::size_t count, Pixel empty) {
    auto* grown = static_cast<Pixel*>(ImGui::MemAlloc(count * sizeof(Pixel)));
    std::copy_n(old, old_count, grown);
    std::fill(grown + old_count, grown + count, empty);
    ImGui::MemFree(old);
    return grown;
}

}  // namespace

int AtlasTexture::width() const { return atlas_.TexWidth; }

int AtlasTexture::height() const { return atlas_.TexHeight; }

void AtlasTexture::grow(int height) {
    const int old = atlas_.TexHeight;
    if (height <= old) return;
    const auto width = std::size_t(atlas_.TexWidth);
    atlas_.TexPixelsAlpha8 = grown_buffer(atlas_.TexPixelsAlpha8, width * std::size_t(old), width * std::size_t(height),
                                          std::uint8_t{0});
    if (atlas_.TexPixelsRGBA32) {
        atlas_.TexPixelsRGBA32 = grown_buffer(atlas_.TexPixelsRGBA32, width * std::size_t(old),
                                              width * std::size_t(height), static_cast<unsigned int>(rgba_of(0)));
    }
    // Every place stays on its pixels: the same row, of a taller texture.
    const float ratio = float(old) / float(height);
    atlas_.TexHeight = height;
    atlas_.TexUvScale.y = 1.0f / float(height);
    // Only vertical fractions change, since the width stays. Growing from 512 to 1024 rows gives a
    // ratio of 0.5: row 128 was at 0.25 and is now at 0.125.
    atlas_.TexUvWhitePixel.y *= ratio;
    for (ImVec4& line : atlas_.TexUvLines) {
        line.y *= ratio;
        line.w *= ratio;
    }
    for (ImFont* font : atlas_.Fonts) {
        for (ImFontGlyph& glyph : font->Glyphs) {
            glyph.V0 *= ratio;
            glyph.V1 *= ratio;
        }
    }
    grew_ = true;
}

// The caller picks a place where the whole picture fits: x and y are not checked against the
// texture's size.
void AtlasTexture::write(int x, int y, const typeset::GlyphPicture& glyph) {
    const auto width = std::size_t(atlas_.TexWidth);
    for (int row = 0; row < glyph.height; ++row) {
        const std::size_t at = std::size_t(y + row) * width + std::size_t(x);
        const auto* from = glyph.coverage.data() + std::size_t(row) * std::size_t(glyph.width);
        std::copy_n(from, glyph.width, atlas_.TexPixelsAlpha8 + at);
        if (atlas_.TexPixelsRGBA32) std::transform(from, from + glyph.width, atlas_.TexPixelsRGBA32 + at, rgba_of);
    }
    touch(y, y + glyph.height);
}

typeset::GlyphPicture AtlasTexture::read(int x, int y, int width, int height) const {
    typeset::GlyphPicture picture{.width = width, .height = height, .left = 0, .top = 0, .advance = 0, .coverage = {}};
    picture.coverage.reserve(std::size_t(width) * std::size_t(height));
    for (int row = 0; row < height; ++row) {
        const auto* from = atlas_.TexPixelsAlpha8 + std::size_t(y + row) * std::size_t(atlas_.TexWidth) + std::size_t(x);
        picture.coverage.insert(picture.coverage.end(), from, from + width);
    }
    return picture;
}

// A reversed range counts as empty: nothing is cleared, and touch() ignores it.
void AtlasTexture::clear_rows(int first, int last) {
    const auto width = std::size_t(atlas_.TexWidth);
    const auto from = width * std::size_t(first);
    const auto count = width * std::size_t(std::max(last - first, 0));
    std::fill_n(atlas_.TexPixelsAlpha8 + from, count, std::uint8_t{0});
    if (atlas_.TexPixelsRGBA32) std::fill_n(atlas_.TexPixelsRGBA32 + from, count, static_cast<unsigned int>(rgba_of(0)));
    touch(first, last);
}

std::array<float, 4> AtlasTexture::coordinates(int x, int y, int width, int height) const {
    const float w = float(atlas_.TexWidth);
    const float h = float(atlas_.TexHeight);
    return {float(x) / w, float(y) / h, float(x + width) / w, float(y + height) / h};
}

platform::FontAtlasChange AtlasTexture::take_change() {
    platform::FontAtlasChange change{.first_row = first_touched_, .rows = last_touched_ - first_touched_, .whole = grew_};
    first_touched_ = last_touched_ = 0;
    grew_ = false;
    return change;
}

// Keeps a single span: rows 10 to 20 and then 100 to 110 are reported as 10 to 110. Equal bounds
// mean nothing is recorded yet, so the first range is taken as it is instead of being stretched up
// to row 0.
void AtlasTexture::touch(int first, int last) {
    if (last <= first) return;
    if (last_touched_ <= first_touched_) {
        first_touched_ = first;
        last_touched_ = last;
        return;
    }
    first_touched_ = std::min(first_touched_, first);
    last_touched_ = std::max(last_touched_, last);
}

}  // namespace corvane::client

/*
 * Opens a font at a size derived from the line's height and renders single glyphs into coverage
 * pictures that own their pixels. Opening either yields a painter with a scaled face or nothing,
 * so the drawing methods need no check of the face. Drawing a character looks up its glyph index
 * and shares one rendering path with the missing-glyph box, which is index 0.
 */
#include "corvane/typeset/glyph_painter.hpp"

#include <cmath>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

namespace corvane::typeset {

// A FreeType face with a library of its own: the painter is used on one thread at a time, and
// FreeType's library is not shared between threads.
struct GlyphPainter::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Face() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

GlyphPainter::GlyphPainter(std::unique_ptr<Face> face, Hinting hinting) : face_(std::move(face)), hinting_(hinting) {}

GlyphPainter::~GlyphPainter() = default;

std::unique_ptr<GlyphPainter> GlyphPainter::open(const FontFile& font, float line_pixels, Hinting hinting) {
    auto face = std::make_unique<Face>();
    // Written as a negated comparison so that a NaN height is refused along with zero and negative
    // ones.
    if (!(line_pixels > 0) || FT_Init_FreeType(&face->library) != 0) return nullptr;
    if (FT_New_Face(face->library, font.path.c_str(), font.index, &face->face) != 0) {
        face->face = nullptr;
        return nullptr;
    }
    const FT_Face f = face->face;
    if (!FT_IS_SCALABLE(f)) return nullptr;
    const auto* header = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA));
    const double span = header != nullptr ? double(header->Ascender) - header->Descender : double(f->ascender) - f->descender;
    if (!(span > 0)) return nullptr;
    // The descender is normally negative, so subtracting it adds to the span. With an ascender of
    // 1900, a descender of -500, 2048 units per em and a line of 24 pixels, the em is 24 * 2048 /
    // 2400 = 20.48 pixels. FreeType takes 64ths of a point, here 1311, and at 72 dpi a point is a
    // pixel.
    const double em = line_pixels * f->units_per_EM / span;
    if (FT_Set_Char_Size(f, 0, static_cast<FT_F26Dot6>(std::lround(em * 64)), 72, 72) != 0) return nullptr;
    return std::unique_ptr<GlyphPainter>(new GlyphPainter(std::move(face), hinting));
}

std::optional<GlyphPicture> GlyphPainter::draw(char32_t c) {
    const FT_UInt index = FT_Get_Char_Index(face_->face, c);
    // Index 0 means the font lacks the character. Returning none keeps the box from passing for a
    // real glyph; a caller who wants it asks draw_missing.
    if (index == 0) return std::nullopt;
    return draw_index(index);
}

std::optional<GlyphPicture> GlyphPainter::draw_missing() { return draw_index(0); }

std::optional<GlyphPicture> GlyphPainter::draw_index(unsigned index) {
    const FT_Face f = face_->face;
    // Outlines only: a font's own bitmaps are drawn at their sizes, not at the line's.
    const FT_Int32 flags = hinting_ == Hinting::None ? FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP : FT_LOAD_DEFAULT;
    if (FT_Load_Glyph(f, index, flags) != 0 || FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
    const FT_GlyphSlot slot = f->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // The copy below takes one byte per pixel, so other pixel formats are refused. A glyph without
    // rows, such as a space, passes and gives an empty picture that still has its advance.
    if (bitmap.rows > 0 && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return std::nullopt;
    // A hinted advance is whole pixels; an unhinted one is the outline's, scaled.
    const float advance = hinting_ == Hinting::None ? static_cast<float>(slot->linearHoriAdvance) / 65536.0f
                                                    : static_cast<float>((slot->advance.x + 32) >> 6);
    // The linear advance is in 65536ths of a pixel, the hinted one in 64ths, where adding 32
    // rounds to the nearest pixel: 672 is 10.5 pixels and becomes 704 >> 6 = 11.
    GlyphPicture picture{.width = static_cast<int>(bitmap.width),
                         .height = static_cast<int>(bitmap.rows),
                         .left = slot->bitmap_left,
                         .top = slot->bitmap_top,
                         .advance = advance,
                         .coverage = {}};
    picture.coverage.reserve(std::size_t(bitmap.width) * bitmap.rows);
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        // Rows lie pitch bytes apart, which can be more than the width; copying only the width
        // leaves the padding out. The copy is needed because the next glyph loaded reuses the
        // slot.
        const unsigned char* line = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
        picture.coverage.insert(picture.coverage.end(), line, line + bitmap.width);
    }
    return picture;
}

std::optional<GlyphPicture> missing_glyph(const FontFile& font, float line_pixels) {
    const auto painter = GlyphPainter::open(font, line_pixels, GlyphPainter::Hinting::Full);
    return painter ? painter->draw_missing() : std::nullopt;
}

}  // namespace corvane::typeset

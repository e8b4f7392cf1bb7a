#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/typeset/font_fallback.hpp"

// A font's glyphs drawn as coverage pictures at a line's size, for texts drawn from pictures (the
// client window's font atlas, its missing-glyph box).
namespace corvane::typeset {

// A glyph as a coverage picture (0 to 255, row by row), where its top left lies from the pen on
// the baseline (x to the right, y up) and how far it moves the pen, in pixels.
struct GlyphPicture {
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    float advance = 0;
    std::vector<std::uint8_t> coverage;
};

// One font scaled so that its ascent to its descent, as the horizontal header has them, spans a
// line's pixels (as small rasterisers such as the GUI toolkit's scale a font), kept open for the
// glyphs drawn from it.
class GlyphPainter {
public:
    // Unhinted outlines, placed and advanced to the fraction of a pixel, are the GUI toolkit's own
    // glyphs' look; hinted ones are the tray's panes'.
    enum class Hinting { None, Full };

    // None when the font cannot be read or scaled.
    static std::unique_ptr<GlyphPainter> open(const FontFile& font, float line_pixels, Hinting hinting);
    ~GlyphPainter();
    GlyphPainter(const GlyphPainter&) = delete;
    GlyphPainter& operator=(const GlyphPainter&) = delete;

    // The character's glyph from its outline; none when the font lacks the character or cannot
    // draw it.
    std::optional<GlyphPicture> draw(char32_t c);
    // The font's own picture for a character it lacks (its missing-glyph box).
    std::optional<GlyphPicture> draw_missing();

private:
    struct Face;
    GlyphPainter(std::unique_ptr<Face> face, Hinting hinting);
    std::optional<GlyphPicture> draw_index(unsigned index);

    std::unique_ptr<Face> face_;
    Hinting hinting_;
};

// The font's missing-glyph box, hinted, with the font scaled so that its ascent to its descent
// spans `line_pixels`; none when the font cannot be read.
std::optional<GlyphPicture> missing_glyph(const FontFile& font, float line_pixels);

}  // namespace corvane::typeset

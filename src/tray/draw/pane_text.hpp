#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/typeset/font_fallback.hpp"
#include "draw/pane_canvas.hpp"

// The panes' text: DejaVu faces through FreeType at a pixel size, shaped by HarfBuzz (joined
// letters, marks in place), put in order by FriBidi where a script runs right to left, with
// fontconfig's other fonts for the characters a face lacks; measured and drawn with the panes'
// own line breaking and end ellipses.
namespace corvane::tray {

// How a text is laid out in its rectangle, as words for the usual combinations below.
enum TextFormat : unsigned {
    kWordBreak = 1,     // wrapped at spaces across the width
    kEditControl = 2,   // with kWordBreak: a word longer than the width is broken too
    kSingleLine = 4,    // one line, line breaks ignored
    kCenter = 8,        // centred across
    kVCenter = 16,      // one line, centred down
    kEndEllipsis = 32,  // one line that does not fit ends in "…"
};
inline constexpr unsigned kWrapped = kWordBreak | kEditControl;
inline constexpr unsigned kOneLine = kSingleLine;
inline constexpr unsigned kOneLineCentred = kSingleLine | kCenter;
inline constexpr unsigned kOneLineCut = kSingleLine | kEndEllipsis;
inline constexpr unsigned kOneLineMiddle = kSingleLine | kVCenter;
inline constexpr unsigned kOneLineMiddleCut = kSingleLine | kVCenter | kEndEllipsis;

// One glyph of a shaped line: which of the font's faces draws it, its index there, and where its
// origin lies from the line's left end and its baseline (down is positive).
struct PlacedGlyph {
    std::size_t face = 0;
    unsigned index = 0;
    int x = 0;
    int y = 0;
};

// A line of text as it is drawn: its glyphs from left to right, its width, and how far each of
// its characters (in the text's own order) moves the pen, for breaking and cutting it.
struct ShapedLine {
    std::vector<PlacedGlyph> glyphs;
    int width = 0;
    std::vector<int> advances;
};

class FontFace {
public:
    // The face in the font file at a character height of `pixels`.
    static Result<std::unique_ptr<FontFace>> open(std::shared_ptr<void> library, const std::string& file, int pixels);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    int line_height() const { return line_height_; }
    int ascent() const { return ascent_; }

    // One line of text (no line breaks; control characters already taken out), shaped.
    ShapedLine shape(std::u32string_view text);
    int width(std::u32string_view text) { return shape(text).width; }
    // Draws the shaped line with its left end at x and its baseline at `baseline`, clipped.
    void draw(Canvas& canvas, const ShapedLine& line, int x, int baseline, std::uint32_t colour, PixelRect clip);

private:
    struct Face;
    FontFace(std::shared_ptr<void> library, int pixels);

    // The face that draws the character: this font's own when it has it, else the first of
    // fontconfig's fonts that does, else this font's own (which then draws its missing-glyph box).
    std::size_t face_for(char32_t c);
    ShapedLine shape_now(std::u32string_view text);

    std::shared_ptr<void> library_;  // the FreeType library; outlives its faces
    int pixels_;
    std::vector<std::unique_ptr<Face>> faces_;  // this font's own first, then the fallbacks opened
    std::unique_ptr<typeset::FontFallback> fallback_;  // fontconfig's fonts for this font's text
    std::map<std::pair<std::string, int>, std::size_t> fallback_files_;
    std::unordered_map<char32_t, std::size_t> face_of_;
    std::unordered_map<std::u32string, ShapedLine> shaped_;  // the lines of the last paints
    int line_height_ = 0;
    int ascent_ = 0;
};

// The text as it is laid out: characters, with the control characters that have no picture
// (all of C0 and C1 but the line feed, and DEL) left out and a tab read as a blank.
std::u32string layout_characters(std::string_view text);

struct TextSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const TextSize&, const TextSize&) = default;
};

// The size the text takes laid out in `width` with the format; an empty text is measured as a
// single space, so that it still has a line height.
TextSize measure_text(FontFace& font, std::string_view text, int width, unsigned format);

// Draws the text in the rectangle with the format, clipped to the rectangle.
void draw_text(Canvas& canvas, FontFace& font, std::string_view text, std::uint32_t colour, PixelRect rect, unsigned format);

// The longest beginning of the text that fits in `width` with "…" after it; the text itself
// when it fits. For a text put into a sentence that wraps, so that a name does not fill a pane.
std::string cut_to_width(FontFace& font, std::string_view text, int width);

}  // namespace corvane::tray

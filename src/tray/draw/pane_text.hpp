#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/base/error.hpp"
#include "draw/pane_canvas.hpp"

// The panes' text: DejaVu faces through FreeType at a pixel size, measured and drawn with the
// panes' own line breaking and end ellipses.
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

class FontFace {
public:
    // The face in the font file at a character height of `pixels`.
    static Result<std::unique_ptr<FontFace>> open(std::shared_ptr<void> library, const std::string& file, int pixels);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    int line_height() const { return line_height_; }
    int ascent() const { return ascent_; }
    int advance(char32_t c);
    int width(std::u32string_view text);
    // Draws one character with its origin at (x, baseline), clipped.
    void draw(Canvas& canvas, char32_t c, int x, int baseline, std::uint32_t colour, PixelRect clip);

private:
    FontFace(std::shared_ptr<void> library, void* face) : library_(std::move(library)), face_(face) {}

    std::shared_ptr<void> library_;  // the FreeType library; outlives its faces
    void* face_;
    int line_height_ = 0;
    int ascent_ = 0;
    std::unordered_map<char32_t, int> advances_{};
};

// UTF-8 as code points; a bad sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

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

}  // namespace corvane::tray

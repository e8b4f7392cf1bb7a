/*
 * Lays out UTF-8 text and draws it through FreeType and HarfBuzz. measure_text and draw_text
 * decode the text, make one line or wrapped lines of it, and have FontFace shape them;
 * FontFace::draw then blends the glyph bitmaps onto the canvas. Both go through the same wrapping
 * and shaping, so a text drawn in the width it was measured for takes the size that was reported.
 * A FontFace gathers state as it goes, namely opened fallback faces, the face chosen per character
 * and shaped lines, and takes no lock, so one font must not be used from two threads at once.
 */
#include "draw/pane_text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <ft2build.h>
#include <hb-ft.h>
#include <hb.h>
#include FT_FREETYPE_H

#include "corvane/base/utf8.hpp"
#include "corvane/typeset/bidi.hpp"

namespace corvane::tray {

namespace {

constexpr char32_t kEllipsis = 0x2026;
// The lines of a few paints are kept shaped; a pane draws far fewer different ones.
constexpr std::size_t kShapedLinesKept = 1024;

// One line ready to draw; width is that of text shaped by itself, after its trailing spaces were
// dropped.
struct Line {
    std::u32string text;
    int width = 0;
};

FT_Library as_library(const std::shared_ptr<void>& library) { return static_cast<FT_Library>(library.get()); }

// HarfBuzz positions here are in 64ths of a pixel. Halves round away from zero: 96 gives 2 and -96
// gives -2.
int whole_pixels(hb_position_t units) { return static_cast<int>(std::lround(units / 64.0)); }

bool is_mark(char32_t c) {
    const auto category = hb_unicode_general_category(hb_unicode_funcs_get_default(), c);
    return category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK || category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
           category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

// Characters with no picture of their own (format characters such as the bidirectional
// isolates and joiners, and spaces): HarfBuzz handles them in the font at hand.
bool draws_nothing(char32_t c) {
    const auto category = hb_unicode_general_category(hb_unicode_funcs_get_default(), c);
    return category == HB_UNICODE_GENERAL_CATEGORY_FORMAT || category == HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR ||
           category == HB_UNICODE_GENERAL_CATEGORY_UNASSIGNED;
}

}  // namespace

// One font file opened at one size, as a FreeType face and the HarfBuzz font built on it.
struct FontFace::Face {
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;

    // The HarfBuzz font holds its own reference to the FreeType face, so both are released. The
    // null checks let open give up halfway and leave the clean-up to this destructor.
    ~Face() {
        if (hb != nullptr) hb_font_destroy(hb);
        if (ft != nullptr) FT_Done_Face(ft);
    }

    static std::unique_ptr<Face> open(FT_Library library, const std::string& file, int index, int pixels) {
        auto face = std::make_unique<Face>();
        if (FT_New_Face(library, file.c_str(), index, &face->ft) != 0) {
            // Makes sure that the destructor does not release a face that was never opened.
            face->ft = nullptr;
            return nullptr;
        }
        if (FT_Set_Pixel_Sizes(face->ft, 0, static_cast<FT_UInt>(std::max(pixels, 1))) != 0) return nullptr;
        // Must follow the sizing: HarfBuzz takes its scale from the FreeType face when the font is
        // created.
        face->hb = hb_ft_font_create_referenced(face->ft);
        if (face->hb == nullptr) return nullptr;
        // Hinted, as the glyphs are drawn: whole-pixel advances.
        hb_ft_font_set_load_flags(face->hb, FT_LOAD_DEFAULT);
        return face;
    }

    // Glyph index 0 is the font's "missing character" glyph, so it means that the font lacks c.
    bool has(char32_t c) const { return FT_Get_Char_Index(ft, c) != 0; }
};

// The size is kept because fallback faces are opened later, at the same size.
FontFace::FontFace(std::shared_ptr<void> library, int pixels) : library_(std::move(library)), pixels_(pixels) {}

// Defined here because Face is complete only in this file, and destroying the owned faces needs
// the complete type.
FontFace::~FontFace() = default;

Result<std::unique_ptr<FontFace>> FontFace::open(std::shared_ptr<void> library, const std::string& file, int pixels) {
    std::unique_ptr<FontFace> font(new FontFace(library, pixels));
    auto face = Face::open(as_library(library), file, 0, pixels);
    if (!face) return fail("the font {} cannot be read at {} pixels", file, pixels);
    const auto& metrics = face->ft->size->metrics;
    // Metrics are in 64ths and are rounded up, so no part of a line is lost: an ascender of 833
    // gives 14. The descender is negative below the baseline, hence the sign change; -197 gives 4,
    // and the line height is 18.
    font->ascent_ = static_cast<int>((metrics.ascender + 63) >> 6);
    font->line_height_ = font->ascent_ + static_cast<int>((-metrics.descender + 63) >> 6);
    // Index 0 is the font's own face. face_for relies on that, and line heights come from it
    // alone, even when a line uses fallback faces.
    font->faces_.push_back(std::move(face));
    return font;
}

// Gives an index into faces_, not a pointer, because the vector may grow while earlier results are
// still in use. Faces are only appended, so an index stays valid.
std::size_t FontFace::face_for(char32_t c) {
    if (const auto known = face_of_.find(c); known != face_of_.end()) return known->second;
    std::size_t chosen = 0;
    if (!faces_[0]->has(c) && !draws_nothing(c)) {
        // The fallback search is set up on the first character that the font lacks; text that it
        // covers does not pay for it.
        if (!fallback_) {
            const FT_Face own = faces_[0]->ft;
            const bool bold = (own->style_flags & FT_STYLE_FLAG_BOLD) != 0;
            fallback_ = std::make_unique<typeset::FontFallback>(own->family_name != nullptr ? own->family_name : "", bold);
        }
        for (const auto& [file, index] : fallback_->fonts_with(c)) {
            // The index belongs to the key because one font file can hold several faces.
            const auto key = std::pair(file, index);
            if (const auto open = fallback_files_.find(key); open != fallback_files_.end()) {
                chosen = open->second;
                break;
            }
            // A font that cannot be scaled to this size (a bitmap-only one) gives way to the next.
            auto face = Face::open(as_library(library_), file, index, pixels_);
            if (!face || !face->has(c)) continue;
            faces_.push_back(std::move(face));
            chosen = faces_.size() - 1;
            fallback_files_.emplace(key, chosen);
            break;
        }
    }
    // Remembered even when no fallback was found: the character then keeps face 0 and its
    // missing-character glyph, and the search is not repeated.
    face_of_.emplace(c, chosen);
    return chosen;
}

// The text alone serves as key, since the size and the primary face are fixed for a FontFace.
// Results are returned by value, so a caller's line survives the cache being emptied.
ShapedLine FontFace::shape(std::u32string_view text) {
    const std::u32string key(text);
    if (const auto known = shaped_.find(key); known != shaped_.end()) return known->second;
    // The whole cache goes at once when it is full; lines still in use are simply shaped again at
    // their next request.
    if (shaped_.size() >= kShapedLinesKept) shaped_.clear();
    auto line = shape_now(text);
    shaped_.emplace(key, line);
    return line;
}

// Splits the text into runs of one direction level and one face, shapes each run, then sets the
// runs side by side in visual order. The advances stay in the text's own order, one per character,
// which wrapping and cutting need; the glyphs are in drawing order.
ShapedLine FontFace::shape_now(std::u32string_view text) {
    ShapedLine line;
    const auto n = text.size();
    line.advances.assign(n, 0);
    if (n == 0) return line;

    // Levels by the Unicode bidirectional algorithm in a left-to-right paragraph, as the panes'
    // texts are English sentences around names in any script.
    const auto levels = typeset::bidi_levels(text);

    // A mark stays with the face of the letter it sits on when that face has it.
    std::vector<std::size_t> faces(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Moving a mark to another face than its letter would split the run between them, and
        // HarfBuzz could not place the mark on the letter.
        faces[i] = i > 0 && is_mark(text[i]) && faces_[faces[i - 1]]->has(text[i]) ? faces[i - 1] : face_for(text[i]);
    }

    struct Run {
        std::size_t start = 0;
        std::size_t length = 0;
        std::uint8_t level = 0;
        std::size_t face = 0;
        hb_position_t width = 0;
        std::vector<PlacedGlyph> glyphs{};  // x and y in 26.6 units from the run's start
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < n; ++i) {
        // A new run starts with length 0, and the increment below counts its first character.
        if (runs.empty() || runs.back().level != levels[i] || runs.back().face != faces[i]) {
            runs.push_back(Run{.start = i, .level = levels[i], .face = faces[i]});
        }
        ++runs.back().length;
    }

    hb_buffer_t* buffer = hb_buffer_create();
    for (auto& run : runs) {
        // Also clears direction, script and language, so the guess below starts afresh for each
        // run.
        hb_buffer_clear_contents(buffer);
        // Passes the whole text with the run's place in it. HarfBuzz then sees the neighbouring
        // characters, which letters that join need, and its cluster numbers are positions in the
        // whole text.
        hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text.data()), static_cast<int>(n),
                            static_cast<unsigned>(run.start), static_cast<int>(run.length));
        // Odd levels read right to left. Set before the guess, which fills in only what is still
        // unset.
        hb_buffer_set_direction(buffer, run.level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(faces_[run.face]->hb, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        for (unsigned g = 0; g < count; ++g) {
            // After shaping, codepoint holds a glyph index. HarfBuzz counts y upwards and the
            // canvas downwards, hence the minus.
            run.glyphs.push_back(PlacedGlyph{.face = run.face, .index = infos[g].codepoint, .x = run.width + positions[g].x_offset,
                                             .y = -positions[g].y_offset});
            run.width += positions[g].x_advance;
            // A glyph's advance goes to the first character of its cluster. For a ligature of two
            // letters 14 pixels wide the advances are 14 and 0, and the sum over the text still
            // holds.
            if (infos[g].cluster < n) line.advances[infos[g].cluster] += whole_pixels(positions[g].x_advance);
        }
    }
    hb_buffer_destroy(buffer);

    std::vector<std::uint8_t> run_levels;
    for (const auto& run : runs) run_levels.push_back(run.level);
    hb_position_t pen = 0;
    for (const auto index : typeset::visual_order(run_levels)) {
        for (auto glyph : runs[index].glyphs) {
            // Rounded after the pen is added, so rounding errors do not pile up from glyph to
            // glyph.
            glyph.x = whole_pixels(pen + glyph.x);
            glyph.y = whole_pixels(glyph.y);
            line.glyphs.push_back(glyph);
        }
        pen += runs[index].width;
    }
    line.width = whole_pixels(pen);
    return line;
}

// The line must come from this same FontFace, because its glyphs name faces by their index in
// faces_.
void FontFace::draw(Canvas& canvas, const ShapedLine& line, int x, int baseline, std::uint32_t colour, PixelRect clip) {
    for (const auto& glyph : line.glyphs) {
        const FT_Face face = faces_[glyph.face]->ft;
        // Uses the load flags given to HarfBuzz, so the glyphs match the advances they were placed
        // by. A glyph that fails is left out, and the others keep their places.
        if (FT_Load_Glyph(face, glyph.index, FT_LOAD_DEFAULT) != 0) continue;
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
        const auto* rendered = face->glyph;
        const auto& bitmap = rendered->bitmap;
        // The loop below reads one byte of coverage per pixel, so bitmaps in other formats are
        // passed over.
        if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
        const int left = x + glyph.x + rendered->bitmap_left;
        // bitmap_top counts upwards from the baseline: with a baseline at 30 and a bitmap_top of
        // 10, the first row lands at 20.
        const int top = baseline + glyph.y - rendered->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            for (unsigned column = 0; column < bitmap.width; ++column) {
                // pitch is the distance between rows in bytes; it can exceed the width and can be
                // negative, so the product is formed in a signed type.
                const auto alpha = bitmap.buffer[static_cast<std::ptrdiff_t>(row) * bitmap.pitch + column];
                canvas.blend(left + static_cast<int>(column), top + static_cast<int>(row), colour, alpha, clip);
            }
        }
    }
}

// Decodes the text and drops control characters, except that a tab becomes a space and a line feed
// stays. "a\tb\r\nc" gives "a b\nc", so a carriage return adds no second break.
std::u32string layout_characters(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = decode_utf8(text, at);
        at += c.length;
        if (c.value == U'\t') {
            out.push_back(U' ');
        } else if (c.value == U'\n' || (c.value >= 0x20 && c.value != 0x7F && (c.value < 0x80 || c.value > 0x9F))) {
            out.push_back(c.value);
        }
    }
    return out;
}

namespace {

// Line feeds vanish without a space in their place: "a\nb" becomes "ab".
std::u32string one_line(std::u32string_view text) {
    std::u32string line;
    for (const auto c : text) {
        if (c != U'\n') line.push_back(c);
    }
    return line;
}

// Greedy lines: words go on a line while they fit; the spaces at a break are dropped; a line
// break in the text always ends a line; with kEditControl a word wider than the whole width is
// broken between characters. Widths come from each paragraph shaped once, so joined letters are
// measured as they are drawn.
std::vector<Line> wrap_lines(FontFace& font, std::u32string_view text, int width, unsigned format) {
    std::vector<Line> lines;
    // The width is measured anew for the kept part alone, because draw_text will shape exactly
    // that part. An empty part still makes a line, which keeps blank lines their height.
    auto finish = [&](std::u32string_view part) {
        std::u32string kept(part);
        while (!kept.empty() && kept.back() == U' ') kept.pop_back();
        const int w = font.width(kept);
        lines.push_back(Line{std::move(kept), w});
    };
    std::size_t paragraph_start = 0;
    while (paragraph_start <= text.size()) {
        // A line break at the very end starts no line of its own.
        if (paragraph_start == text.size() && paragraph_start > 0) break;
        // The last paragraph has no line feed; the npos that find returns is brought down to the
        // text's size.
        const auto paragraph_end = std::min(text.find(U'\n', paragraph_start), text.size());
        const auto paragraph = text.substr(paragraph_start, paragraph_end - paragraph_start);
        const auto advances = font.shape(paragraph).advances;
        // Running sums of the advances make any span's width one subtraction: advances 7, 8, 4
        // give 0, 7, 15, 19, and characters 1 to 3 take 19 - 7 = 12.
        std::vector<int> before(paragraph.size() + 1, 0);
        for (std::size_t i = 0; i < paragraph.size(); ++i) before[i + 1] = before[i] + advances[i];
        auto span_width = [&](std::size_t from, std::size_t to) { return before[to] - before[from]; };

        std::size_t line_start = 0;
        std::size_t line_end = 0;
        std::size_t i = 0;
        bool any = false;
        while (i < paragraph.size()) {
            // The next candidate is the spaces at i together with the word behind them, so a word
            // that joins the line brings its spaces along.
            std::size_t end = i;
            while (end < paragraph.size() && paragraph[end] == U' ') ++end;
            while (end < paragraph.size() && paragraph[end] != U' ') ++end;
            // The first word is taken whatever its width. With 8 pixels per character and a width
            // of 40, "aa bb cc" gives "aa bb", exactly 40, and then "cc".
            if (!any || span_width(line_start, end) <= width) {
                if (!any) line_start = i;
                line_end = end;
                any = true;
            } else {
                finish(paragraph.substr(line_start, line_end - line_start));
                line_start = i;
                while (line_start < end && paragraph[line_start] == U' ') ++line_start;
                line_end = end;
            }
            // A word wider than the whole width is broken between characters.
            if ((format & kEditControl) != 0 && span_width(line_start, line_end) > width) {
                std::size_t piece = line_start;
                for (std::size_t k = line_start; k < line_end; ++k) {
                    // The test k > piece leaves at least one character in every piece, even when
                    // that one is too wide. With a width of 20, six characters of 8 pixels break
                    // after the second and the fourth.
                    if (k > piece && span_width(piece, k + 1) > width) {
                        finish(paragraph.substr(piece, k - piece));
                        piece = k;
                    }
                }
                // The last piece stays open as the current line, so the next word may still join
                // it.
                line_start = piece;
            }
            i = end;
        }
        finish(paragraph.substr(line_start, line_end - line_start));
        paragraph_start = paragraph_end + 1;
    }
    return lines;
}

// Cuts at the end of the text's own order. With a width of 50, an ellipsis of 12 and characters of
// 8 pixels, the room is 38: four characters stay, and the result is 44 wide.
std::u32string cut_with_ellipsis(FontFace& font, const std::u32string& text, int width) {
    const auto shaped = font.shape(text);
    if (shaped.width <= width) return text;
    // Negative when not even the ellipsis fits; the loop then takes no character and the result is
    // the ellipsis alone.
    const int room = width - font.width(std::u32string(1, kEllipsis));
    std::u32string cut;
    int used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (used + shaped.advances[i] > room) break;
        cut.push_back(text[i]);
        used += shaped.advances[i];
    }
    cut.push_back(kEllipsis);
    return cut;
}

// Turns a line's top into the baseline that FontFace::draw expects.
void draw_line(Canvas& canvas, FontFace& font, std::u32string_view text, int x, int top, std::uint32_t colour, PixelRect clip) {
    font.draw(canvas, font.shape(text), x, top + font.ascent(), colour, clip);
}

}  // namespace

// An empty text is measured as one space, so it still has the height of a line. With kSingleLine
// the width plays no part; otherwise the result can be wider than it, when a single word is and
// kEditControl is not set.
TextSize measure_text(FontFace& font, std::string_view text, int width, unsigned format) {
    const auto codes = layout_characters(text.empty() ? std::string_view(" ") : text);
    if ((format & kSingleLine) != 0) return {font.width(one_line(codes)), font.line_height()};
    const auto lines = wrap_lines(font, codes, width, format);
    int widest = 0;
    for (const auto& line : lines) widest = std::max(widest, line.width);
    return {widest, static_cast<int>(lines.size()) * font.line_height()};
}

void draw_text(Canvas& canvas, FontFace& font, std::string_view text, std::uint32_t colour, PixelRect rect, unsigned format) {
    if (text.empty()) return;
    const auto codes = layout_characters(text);
    if ((format & kSingleLine) != 0) {
        auto line = one_line(codes);
        // Cut before measuring, so that centring works with the shortened line.
        if ((format & kEndEllipsis) != 0) line = cut_with_ellipsis(font, line, rect.width());
        const int w = font.width(line);
        // A line wider than the rectangle starts left of it: 120 in a width of 100 begins 10
        // pixels before rect.left, and the clip takes off both ends.
        const int x = (format & kCenter) != 0 ? rect.left + (rect.width() - w) / 2 : rect.left;
        const int top = (format & kVCenter) != 0 ? rect.top + (rect.height() - font.line_height()) / 2 : rect.top;
        draw_line(canvas, font, line, x, top, colour, rect);
        return;
    }
    int top = rect.top;
    // Breaks the lines for the rectangle's width, so this must be the width given to measure_text
    // for the height to agree. Lines below the rectangle are left to the clip.
    for (const auto& line : wrap_lines(font, codes, rect.width(), format)) {
        const int x = (format & kCenter) != 0 ? rect.left + (rect.width() - line.width) / 2 : rect.left;
        draw_line(canvas, font, line.text, x, top, colour, rect);
        top += font.line_height();
    }
}

// Applies the same cut as draw_text with kEndEllipsis, but hands the result back as UTF-8 instead
// of drawing it.
std::string cut_to_width(FontFace& font, std::string_view text, int width) {
    const auto cut = cut_with_ellipsis(font, one_line(layout_characters(text)), width);
    std::string out;
    for (const auto c : cut) append_utf8(out, c);
    return out;
}

}  // namespace corvane::tray

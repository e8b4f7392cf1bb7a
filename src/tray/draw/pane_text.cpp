#include "draw/pane_text.hpp"

#include <algorithm>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace corvane::tray {

namespace {

FT_Face as_face(void* face) { return static_cast<FT_Face>(face); }

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

struct Line {
    std::u32string text;
    int width = 0;
};

// Greedy lines: words go on a line while they fit; the space at a break is dropped; a line
// break in the text always ends a line; with kEditControl a word wider than the whole width is
// broken between characters.
std::vector<Line> wrap_lines(FontFace& font, std::u32string_view text, int width, unsigned format) {
    std::vector<Line> lines;
    Line line;
    auto finish = [&] {
        while (!line.text.empty() && line.text.back() == U' ') {
            line.text.pop_back();
        }
        line.width = font.width(line.text);
        lines.push_back(std::move(line));
        line = {};
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == U'\r') {
            ++i;
            continue;
        }
        if (text[i] == U'\n') {
            finish();
            ++i;
            continue;
        }
        // The next word with the spaces before it.
        std::size_t end = i;
        while (end < text.size() && text[end] == U' ') ++end;
        while (end < text.size() && text[end] != U' ' && text[end] != U'\n' && text[end] != U'\r') ++end;
        const auto piece = text.substr(i, end - i);
        std::u32string joined = line.text + std::u32string(piece);
        if (font.width(joined) <= width || line.text.empty()) {
            line.text = std::move(joined);
        } else {
            finish();
            std::size_t first = 0;
            while (first < piece.size() && piece[first] == U' ') ++first;
            line.text = std::u32string(piece.substr(first));
        }
        // A word wider than the whole width is broken between characters, measured as it goes
        // so that a long word costs one pass.
        if ((format & kEditControl) != 0 && font.width(line.text) > width) {
            const std::u32string word = std::move(line.text);
            line = {};
            int line_width = 0;
            for (const auto c : word) {
                const int advance = font.advance(c);
                if (!line.text.empty() && line_width + advance > width) {
                    finish();
                    line_width = 0;
                }
                line.text.push_back(c);
                line_width += advance;
            }
        }
        i = end;
    }
    if (!line.text.empty() || lines.empty()) finish();
    return lines;
}

std::u32string one_line(std::u32string_view text) {
    std::u32string line;
    for (const auto c : text) {
        if (c != U'\n' && c != U'\r') line.push_back(c);
    }
    return line;
}

// The longest beginning of the text that fits in `width` with "…" after it.
std::u32string cut_with_ellipsis(FontFace& font, const std::u32string& text, int width) {
    if (font.width(text) <= width) return text;
    const int room = width - font.advance(kEllipsis);
    std::u32string cut;
    int used = 0;
    for (const auto c : text) {
        const int advance = font.advance(c);
        if (used + advance > room) break;
        cut.push_back(c);
        used += advance;
    }
    cut.push_back(kEllipsis);
    return cut;
}

void draw_line(Canvas& canvas, FontFace& font, std::u32string_view text, int x, int top, std::uint32_t colour, PixelRect clip) {
    const int baseline = top + font.ascent();
    for (const auto c : text) {
        font.draw(canvas, c, x, baseline, colour, clip);
        x += font.advance(c);
    }
}

}  // namespace

Result<std::unique_ptr<FontFace>> FontFace::open(std::shared_ptr<void> library, const std::string& file, int pixels) {
    FT_Face face = nullptr;
    if (FT_New_Face(static_cast<FT_Library>(library.get()), file.c_str(), 0, &face) != 0) {
        return fail("the font {} cannot be read", file);
    }
    std::unique_ptr<FontFace> font(new FontFace(std::move(library), face));
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::max(pixels, 1))) != 0) {
        return fail("the font {} has no size {}", file, pixels);
    }
    const auto& metrics = face->size->metrics;
    font->ascent_ = static_cast<int>((metrics.ascender + 63) >> 6);
    font->line_height_ = font->ascent_ + static_cast<int>((-metrics.descender + 63) >> 6);
    return font;
}

FontFace::~FontFace() { FT_Done_Face(as_face(face_)); }

int FontFace::advance(char32_t c) {
    if (const auto known = advances_.find(c); known != advances_.end()) return known->second;
    int advance = 0;
    if (FT_Load_Char(as_face(face_), c, FT_LOAD_DEFAULT) == 0) {
        advance = static_cast<int>((as_face(face_)->glyph->advance.x + 32) >> 6);
    }
    advances_.emplace(c, advance);
    return advance;
}

int FontFace::width(std::u32string_view text) {
    int width = 0;
    for (const auto c : text) width += advance(c);
    return width;
}

void FontFace::draw(Canvas& canvas, char32_t c, int x, int baseline, std::uint32_t colour, PixelRect clip) {
    if (FT_Load_Char(as_face(face_), c, FT_LOAD_RENDER) != 0) return;
    const auto* glyph = as_face(face_)->glyph;
    const auto& bitmap = glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        for (unsigned column = 0; column < bitmap.width; ++column) {
            const auto alpha = bitmap.buffer[static_cast<std::ptrdiff_t>(row) * bitmap.pitch + column];
            canvas.blend(x + glyph->bitmap_left + static_cast<int>(column), baseline - glyph->bitmap_top + static_cast<int>(row),
                         colour, alpha, clip);
        }
    }
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        bool good = i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; good && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                good = false;
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (!good) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

TextSize measure_text(FontFace& font, std::string_view text, int width, unsigned format) {
    const auto codes = decode_utf8(text.empty() ? std::string_view(" ") : text);
    if ((format & kSingleLine) != 0) return {font.width(one_line(codes)), font.line_height()};
    const auto lines = wrap_lines(font, codes, width, format);
    int widest = 0;
    for (const auto& line : lines) widest = std::max(widest, line.width);
    return {widest, static_cast<int>(lines.size()) * font.line_height()};
}

void draw_text(Canvas& canvas, FontFace& font, std::string_view text, std::uint32_t colour, PixelRect rect, unsigned format) {
    if (text.empty()) return;
    const auto codes = decode_utf8(text);
    if ((format & kSingleLine) != 0) {
        auto line = one_line(codes);
        if ((format & kEndEllipsis) != 0) line = cut_with_ellipsis(font, line, rect.width());
        const int w = font.width(line);
        const int x = (format & kCenter) != 0 ? rect.left + (rect.width() - w) / 2 : rect.left;
        const int top = (format & kVCenter) != 0 ? rect.top + (rect.height() - font.line_height()) / 2 : rect.top;
        draw_line(canvas, font, line, x, top, colour, rect);
        return;
    }
    int top = rect.top;
    for (const auto& line : wrap_lines(font, codes, rect.width(), format)) {
        const int x = (format & kCenter) != 0 ? rect.left + (rect.width() - line.width) / 2 : rect.left;
        draw_line(canvas, font, line.text, x, top, colour, rect);
        top += font.line_height();
    }
}

}  // namespace corvane::tray

#pragma once

#include <array>
#include <cstdint>

#include "corvane/platform/window_host.hpp"
#include "corvane/typeset/glyph_painter.hpp"

struct ImFontAtlas;

// The GUI toolkit's font atlas as a texture written in place: glyph pictures go into both of its
// pixel buffers (a byte a pixel, and the RGBA one its renderer uploads), it grows by rows at the
// bottom, and it tells which rows changed since the last look, so that the renderer uploads only
// those. The toolkit keeps its glyphs' places as fractions of the texture's size: when it grows,
// every one of them is brought to its pixels again.
namespace corvane::client {

class AtlasTexture {
public:
    // The atlas as the toolkit built it.
    explicit AtlasTexture(ImFontAtlas& atlas) : atlas_(atlas) {}

    int width() const;
    int height() const;

    // To `height` rows (more than now), the new ones empty.
    void grow(int height);
    // The picture with its top left at (x, y).
    void write(int x, int y, const typeset::GlyphPicture& glyph);
    // The picture of the rectangle, as written.
    typeset::GlyphPicture read(int x, int y, int width, int height) const;
    // Rows [first, last) emptied.
    void clear_rows(int first, int last);

    // A rectangle's corners as the toolkit's texture coordinates: left, top, right, bottom.
    std::array<float, 4> coordinates(int x, int y, int width, int height) const;

    // The rows written since the last look (the whole texture once it grew), and forgets them.
    platform::FontAtlasChange take_change();

private:
    void touch(int first, int last);

    ImFontAtlas& atlas_;
    int first_touched_ = 0;
    int last_touched_ = 0;
    bool grew_ = false;
};

}  // namespace corvane::client

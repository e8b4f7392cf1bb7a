#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/platform/window_host.hpp"
#include "corvane/typeset/font_fallback.hpp"
#include "corvane/typeset/glyph_painter.hpp"
#include "window/atlas_shelves.hpp"
#include "window/atlas_texture.hpp"

struct ImFont;

// The window's font atlas. The GUI toolkit bakes its glyphs ahead into one texture and has none
// on demand, so the atlas holds Latin-1 and the window's own symbols from the start, and every
// other character the window shows from the frame after it first showed it: the frame notes what
// it shows, and between frames the glyphs of the characters it lacked are drawn into free rows of
// the atlas's texture (which grows when it has none left), so that only those rows go to the
// renderer and the cost follows the new characters, not the atlas's size. A character DejaVu
// lacks comes from the first of fontconfig's fonts that has it (as in the tray's panes); one that
// no installed font has, or that the atlas has no room for, is drawn as DejaVu's missing-glyph box.
namespace corvane::client {

// One face of the window's text.
struct WindowFace {
    std::filesystem::path file;  // its own font
    std::string family;          // the family fontconfig knows that font by, for the fonts it prefers beside it
    bool bold = false;
    float pixels = 0;  // the span from its ascent to its descent
    // Whether the face draws every character the window shows, or Latin-1 and the window's own
    // symbols alone (the pairing code's digits).
    bool any_character = true;
};

class WindowFonts {
public:
    using Clock = std::chrono::steady_clock;

    // How far the atlas may grow and how often it changes: a host sends names and titles of its
    // choice, and may send many different characters or new ones every frame.
    struct Bounds {
        // Characters beyond the first ones; none: as many as fit in about 2048 × 2048 pixels at
        // the faces' sizes.
        std::optional<std::size_t> most_characters{};
        // Changes in any one second, the first one included; and after a change that drew or
        // moved as many characters as a full atlas holds none for two seconds (after a smaller one
        // for its share of that).
        std::size_t builds_per_second = 3;
    };

    // The atlas of the current toolkit context with the faces (the first is the toolkit's
    // default), built at once with the first characters.
    WindowFonts(std::vector<WindowFace> faces, Bounds bounds);
    ~WindowFonts();
    WindowFonts(const WindowFonts&) = delete;
    WindowFonts& operator=(const WindowFonts&) = delete;

    // The face's font in the atlas.
    ImFont* font(std::size_t face) const { return fonts_.at(face); }

    // Notes characters the frame shows, as it draws them.
    void note(std::u32string_view characters);

    struct Outcome {
        // The rows of the atlas's texture that changed: the caller's to upload to the renderer.
        platform::FontAtlasChange change{};
        // When characters the frame showed wait for a change the bound on changes holds back.
        std::optional<Clock::time_point> due{};
    };
    // Between frames, once a frame: draws into the atlas the characters the frame showed that it
    // lacks and some font has (over the bound, the atlas keeps the characters this frame showed
    // and those of earlier frames while there is room, and moves them together), then forgets the
    // frame's characters.
    Outcome update(Clock::time_point now);

    // The characters the atlas holds beyond the first ones, and how many it may.
    std::size_t characters() const { return extras_.size(); }
    std::size_t most_characters() const { return most_characters_; }

private:
    // Faces of one font and fontconfig family share where their characters come from.
    struct Family {
        typeset::FontFile own;
        std::optional<typeset::FontCharacters> own_characters;
        std::unique_ptr<typeset::FontFallback> fallback;
        // Per character: 0 its own font, n > 0 the fallback font files_[n - 1], -1 none.
        std::unordered_map<char32_t, int> source;
    };
    // A glyph of a face drawn into the atlas beyond the first ones: its rectangle in the texture,
    // where it lies from the pen on the baseline, and its advance, in pixels.
    struct PlacedGlyph {
        char32_t character = 0;
        std::size_t face = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        int left = 0;
        int top = 0;
        float advance = 0;
    };

    int source_of(Family& family, char32_t c);
    bool any_font_has(char32_t c);
    typeset::GlyphPainter* painter_for(std::size_t face, char32_t c);
    void build_first_atlas();
    void draw_boxes();

    std::vector<char32_t> add(const std::vector<char32_t>& fresh);
    std::vector<char32_t> rearrange(const std::vector<char32_t>& characters);
    bool draw_character(char32_t c);
    bool put_character(std::vector<std::pair<PlacedGlyph, typeset::GlyphPicture>> glyphs);
    std::optional<AtlasShelves::Place> place_for(int width, int height);
    void take_extras(std::vector<char32_t> extras);

    std::vector<WindowFace> faces_;
    std::vector<std::size_t> family_of_;  // per face
    std::vector<Family> families_;
    std::vector<typeset::FontFile> files_;
    std::map<typeset::FontFile, bool> plain_;  // whether the toolkit can draw a font
    // Fonts kept open at a face's size for the glyphs drawn from them; none where a font cannot
    // be read.
    std::map<std::pair<typeset::FontFile, float>, std::unique_ptr<typeset::GlyphPainter>> painters_;
    std::vector<std::optional<typeset::GlyphPicture>> boxes_;  // per face
    std::vector<ImFont*> fonts_;
    std::vector<int> box_rects_;

    // The texture below the first characters' rows, once the first atlas is built.
    std::optional<AtlasTexture> texture_;
    std::optional<AtlasShelves> shelves_;
    int first_free_row_ = 0;
    std::vector<PlacedGlyph> placed_;

    std::size_t most_characters_ = 0;
    std::size_t builds_per_second_ = 3;
    std::deque<Clock::time_point> builds_;
    Clock::time_point quiet_until_{};

    // The characters beyond the first ones: in the atlas, in no font, over the bound or without
    // room at the last change; and those the frame showed, in the order it showed them.
    std::vector<char32_t> extras_;
    std::unique_ptr<std::bitset<0x10000>> in_atlas_;
    std::unique_ptr<std::bitset<0x10000>> absent_;
    std::unique_ptr<std::bitset<0x10000>> refused_;
    std::unique_ptr<std::bitset<0x10000>> seen_;
    std::vector<char32_t> seen_order_;
};

}  // namespace corvane::client

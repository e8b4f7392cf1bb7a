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
#include <vector>

#include "corvane/typeset/font_fallback.hpp"
#include "corvane/typeset/glyph_painter.hpp"

struct ImFont;

// The window's font atlas. The GUI toolkit bakes its glyphs ahead into one texture and has none
// on demand, so the atlas holds Latin-1 and the window's own symbols from the start, and every
// other character the window shows from the frame after it first showed it: the frame notes what
// it shows, and between frames the atlas is built anew when the frame showed characters it
// lacks. A character DejaVu lacks comes from the first of fontconfig's fonts that has it (as in
// the tray's panes); one that no installed font has, or that the atlas has no room for, is drawn
// as DejaVu's missing-glyph box.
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

    // How far the atlas may grow and how often it is built: a host sends names and titles of
    // its choice, and may send many different characters or new ones every frame.
    struct Bounds {
        // Characters beyond the first ones; none: as many as fit in about 2048 × 2048 pixels at
        // the faces' sizes.
        std::optional<std::size_t> most_characters{};
        // Builds in any one second, the first one included; and after a build of a full atlas
        // none for two seconds (after a smaller one for its share of that).
        std::size_t builds_per_second = 3;
    };

    // The atlas of the current toolkit context with the faces (the first is the toolkit's
    // default), built at once with the first characters.
    WindowFonts(std::vector<WindowFace> faces, Bounds bounds);
    ~WindowFonts();
    WindowFonts(const WindowFonts&) = delete;
    WindowFonts& operator=(const WindowFonts&) = delete;

    // The face's font in the atlas as built last.
    ImFont* font(std::size_t face) const { return fonts_.at(face); }

    // Notes characters the frame shows, as it draws them.
    void note(std::u32string_view characters);

    struct Outcome {
        bool built = false;
        // When characters the frame showed wait for a build the bound on builds holds back.
        std::optional<Clock::time_point> due{};
    };
    // Between frames, once a frame: builds the atlas anew when the frame showed characters that it
    // lacks and some font has (and, over the bound, only the characters this frame showed), then
    // forgets the frame's characters. The toolkit's texture of the atlas is then the caller's to
    // make anew.
    Outcome rebuild(Clock::time_point now);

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

    int source_of(Family& family, char32_t c);
    bool any_font_has(char32_t c);
    const std::vector<std::uint8_t>* bytes_of(const std::string& path);
    void build(const std::vector<char32_t>& extras);
    bool build_atlas(const std::vector<char32_t>& extras);
    void draw_boxes();

    std::vector<WindowFace> faces_;
    std::vector<std::size_t> family_of_;  // per face
    std::vector<Family> families_;
    std::vector<typeset::FontFile> files_;
    std::map<typeset::FontFile, bool> plain_;  // whether the toolkit can draw a font
    std::map<std::string, std::vector<std::uint8_t>> bytes_;
    std::vector<std::optional<typeset::GlyphPicture>> boxes_;  // per face
    std::vector<ImFont*> fonts_;
    std::vector<int> box_rects_;
    // The toolkit reads glyph ranges while it builds: each build's ranges live until the next.
    std::deque<std::vector<std::uint16_t>> ranges_;

    std::size_t most_characters_ = 0;
    std::size_t builds_per_second_ = 3;
    std::deque<Clock::time_point> builds_;
    Clock::time_point quiet_until_{};

    // The characters beyond the first ones: in the atlas, in no font, over the bound at the last
    // build; and those the frame showed, in the order it showed them.
    std::vector<char32_t> extras_;
    std::unique_ptr<std::bitset<0x10000>> in_atlas_;
    std::unique_ptr<std::bitset<0x10000>> absent_;
    std::unique_ptr<std::bitset<0x10000>> refused_;
    std::unique_ptr<std::bitset<0x10000>> seen_;
    std::vector<char32_t> seen_order_;
};

}  // namespace corvane::client

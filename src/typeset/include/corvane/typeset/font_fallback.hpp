#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The fonts the system has (fontconfig) for characters a text's own font lacks, for the tray's
// panes and the client window alike.
namespace corvane::typeset {

// A font: its file and the face's index in it (a collection holds several).
struct FontFile {
    std::string path;
    int index = 0;
    friend auto operator<=>(const FontFile&, const FontFile&) = default;
};

// fontconfig's fonts in the order it prefers them for text of one family and weight (sorted
// once, when first asked), and which of them have a character.
class FontFallback {
public:
    FontFallback(std::string family, bool bold);
    ~FontFallback();
    FontFallback(const FontFallback&) = delete;
    FontFallback& operator=(const FontFallback&) = delete;

    // The fonts that have the character, best first; none when no installed font has it.
    std::vector<FontFile> fonts_with(char32_t c);

private:
    struct Sorted;
    std::string family_;
    bool bold_;
    std::unique_ptr<Sorted> sorted_;
};

// The characters one font has.
class FontCharacters {
public:
    // None when the file holds no such font.
    static std::optional<FontCharacters> read(const FontFile& font);
    ~FontCharacters();
    FontCharacters(FontCharacters&& other) noexcept;
    FontCharacters& operator=(FontCharacters&& other) noexcept;

    bool has(char32_t c) const;

private:
    explicit FontCharacters(void* set) : set_(set) {}
    void* set_;  // fontconfig's character set, owned
};

// Whether a small rasteriser (the GUI toolkit's) can draw the font: OpenType or TrueType
// outlines (glyf or CFF) with a Unicode character map, not a bitmap, Type 1 or colour font.
bool has_plain_outlines(const FontFile& font);

}  // namespace corvane::typeset

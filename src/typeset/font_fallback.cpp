/*
 * Finds the installed fonts that have a given character, reads one font file's own set of
 * characters, and tests whether a font has the tables a small rasteriser needs. The first lookup
 * has fontconfig sort its fonts and keeps the list; each lookup then walks that list and filters
 * it by character, so fonts installed later go unseen by the same object. The list is filled
 * without a lock, so lookups on one object must not overlap.
 */
#include "corvane/typeset/font_fallback.hpp"

#include <utility>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

namespace corvane::typeset {

namespace {

// A FreeType face of its own library, for one look at a font file.
class OpenFace {
public:
    // A failure leaves face_ null instead of throwing, so the user of this class must look at
    // get() before reading the face.
    explicit OpenFace(const FontFile& font) {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        if (FT_New_Face(library_, font.path.c_str(), font.index, &face_) != 0) face_ = nullptr;
    }
    ~OpenFace() {
        // The face goes before its library: FT_Done_FreeType also destroys the faces still open in
        // it, and the other order would free this one twice.
        if (face_ != nullptr) FT_Done_Face(face_);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    OpenFace(const OpenFace&) = delete;
    OpenFace& operator=(const OpenFace&) = delete;

    FT_Face get() const { return face_; }

    // With no buffer and a length of 0, FreeType copies nothing and only reports the table's size.
    // An empty table counts as absent.
    bool has_table(FT_ULong tag) const {
        FT_ULong length = 0;
        return FT_Load_Sfnt_Table(face_, tag, 0, nullptr, &length) == 0 && length > 0;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

}  // namespace

struct FontFallback::Sorted {
    FcFontSet* fonts = nullptr;
    ~Sorted() {
        if (fonts != nullptr) FcFontSetDestroy(fonts);
    }
};

FontFallback::FontFallback(std::string family, bool bold) : family_(std::move(family)), bold_(bold) {}

// Defined here because unique_ptr can delete Sorted only where its full definition is known.
FontFallback::~FontFallback() = default;

std::vector<FontFile> FontFallback::fonts_with(char32_t c) {
    // fontconfig ranks a font's coverage of the wanted characters above its family and weight, so
    // among the fonts that have a character the order is the one a pattern of the family and
    // weight gives: the list is sorted once, not once for every character.
    if (!sorted_) {
        // Set before the sort is tried, so a failed sort is remembered too: fonts stays null and
        // later lookups return an empty list without trying again.
        sorted_ = std::make_unique<Sorted>();
        if (FcPattern* pattern = FcPatternCreate()) {
            if (!family_.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family_.c_str()));
            FcPatternAddInteger(pattern, FC_WEIGHT, bold_ ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
            // Both substitutions must come before the sort: they apply the configuration's rules
            // and fill in what the pattern leaves open, such as the family when none was given.
            FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            // FcFalse turns trimming off. Trimmed, the list would lose fonts whose characters
            // earlier ones already cover, and a lookup could not offer them as alternatives.
            sorted_->fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
            FcPatternDestroy(pattern);
        }
    }
    std::vector<FontFile> found;
    const FcFontSet* fonts = sorted_->fonts;
    if (fonts == nullptr) return found;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, c)) continue;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
        FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
        // The path is copied, since file points into a pattern that the sorted set owns.
        found.push_back(FontFile{reinterpret_cast<const char*>(file), index});
    }
    return found;
}

std::optional<FontCharacters> FontCharacters::read(const FontFile& font) {
    int count = 0;
    FcPattern* pattern =
        FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(font.path.c_str()), static_cast<unsigned>(font.index), nullptr, &count);
    if (pattern == nullptr) return std::nullopt;
    FcCharSet* set = nullptr;
    std::optional<FontCharacters> characters;
    if (FcPatternGetCharSet(pattern, FC_CHARSET, 0, &set) == FcResultMatch && set != nullptr) {
        // The set belongs to the pattern, so a reference of its own is taken before the pattern is
        // destroyed.
        characters = FontCharacters(FcCharSetCopy(set));
    }
    FcPatternDestroy(pattern);
    return characters;
}

FontCharacters::~FontCharacters() {
    if (set_ != nullptr) FcCharSetDestroy(static_cast<FcCharSet*>(set_));
}

FontCharacters::FontCharacters(FontCharacters&& other) noexcept : set_(std::exchange(other.set_, nullptr)) {}

FontCharacters& FontCharacters::operator=(FontCharacters&& other) noexcept {
    if (this != &other) {
        // The old set is released first; without the test for self-assignment this would free the
        // very set about to be kept.
        if (set_ != nullptr) FcCharSetDestroy(static_cast<FcCharSet*>(set_));
        set_ = std::exchange(other.set_, nullptr);
    }
    return *this;
}

bool FontCharacters::has(char32_t c) const {
    return set_ != nullptr && FcCharSetHasChar(static_cast<FcCharSet*>(set_), c);
}

bool has_plain_outlines(const FontFile& font) {
    const OpenFace face(font);
    const FT_Face f = face.get();
    if (f == nullptr || !FT_IS_SFNT(f) || !FT_IS_SCALABLE(f)) return false;
    // TrueType outlines need both tables, because loca holds the offsets of the glyphs in glyf;
    // CFF carries its own index.
    const bool outlines = (face.has_table(TTAG_glyf) && face.has_table(TTAG_loca)) || face.has_table(TTAG_CFF);
    return outlines && face.has_table(TTAG_head) && face.has_table(TTAG_hhea) && face.has_table(TTAG_hmtx) &&
           face.has_table(TTAG_cmap) && FT_Select_Charmap(f, FT_ENCODING_UNICODE) == 0;
}

}  // namespace corvane::typeset

#include "window/window_fonts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

#include <imgui.h>

#include "corvane/base/log.hpp"
#include "window/app.hpp"

namespace corvane::client {

namespace {

// Latin-1 (the "×" of sizes and the "·" of labels among it), the ellipsis of "Reconnecting…",
// and the Mac's key symbols of the key mapping's notices: every character of the window's own
// texts.
constexpr ImWchar kFirstCharacters[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0x2303, 0x2303, 0x2318, 0x2318, 0x2325, 0x2325, 0};

// The toolkit draws a character its font lacks with the glyph of U+FFFD: the box takes its place.
constexpr char32_t kBox = 0xFFFD;

// The atlas's size the default bound aims at; on a screen of two pixels a point a quarter as many
// characters fit as on one of one.
constexpr double kAtlasPixels = 2048.0 * 2048.0;
constexpr std::size_t kLeastCharacters = 64;
constexpr std::size_t kMostCharacters = 8192;

// The texture is this wide from the start, and grows by doubling its rows up to the most: the
// largest texture every OpenGL 3 renderer takes. The first characters take some 300 rows of it at
// one pixel a point, 4,200 at four.
constexpr int kAtlasWidth = 2048;
constexpr int kAtlasMostRows = 8192;
// Free pixels right of and below each glyph, as the toolkit keeps between its own: the renderer's
// filtering reads no neighbour's ink.
constexpr int kGlyphPadding = 1;

constexpr auto kBuildWindow = std::chrono::seconds(1);
// A change takes time with the characters it draws or moves: after one of as many as a full atlas
// holds none comes for this long, after a smaller one for its share of it.
constexpr std::chrono::duration<double> kQuietAfterFullBuild = std::chrono::seconds(2);

bool first_character(char32_t c) {
    for (std::size_t i = 0; kFirstCharacters[i] != 0; i += 2) {
        if (c >= kFirstCharacters[i] && c <= kFirstCharacters[i + 1]) return true;
    }
    return false;
}

// Whether the toolkit built the glyph with the atlas (the first characters and the box), rather
// than it being drawn in later.
bool built_with_atlas(unsigned codepoint) { return codepoint == kBox || first_character(codepoint); }

std::vector<std::uint8_t> read_font_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    return bytes;
}

// The first row below everything the toolkit put into the atlas.
int rows_taken(const ImFontAtlas& atlas) {
    int bottom = 0;
    for (const ImFontAtlasCustomRect& rect : atlas.CustomRects) bottom = std::max(bottom, rect.Y + rect.Height);
    for (const ImFont* font : atlas.Fonts) {
        for (const ImFontGlyph& glyph : font->Glyphs)
            bottom = std::max(bottom, static_cast<int>(std::ceil(glyph.V1 * float(atlas.TexHeight))));
    }
    return bottom;
}

// As many characters as fit in the atlas's aimed size at the faces' sizes: each is baked once a
// face, without oversampling, with a pixel of room around it.
std::size_t characters_that_fit(const std::vector<WindowFace>& faces) {
    double each = 0;
    for (const WindowFace& face : faces) {
        if (face.any_character) each += std::pow(std::ceil(face.pixels) + 2.0, 2.0);
    }
    if (each <= 0) return kLeastCharacters;
    return std::clamp(static_cast<std::size_t>(kAtlasPixels / each), kLeastCharacters, kMostCharacters);
}

}  // namespace

WindowFonts::WindowFonts(std::vector<WindowFace> faces, Bounds bounds)
    : faces_(std::move(faces)),
      most_characters_(bounds.most_characters.value_or(characters_that_fit(faces_))),
      builds_per_second_(std::max<std::size_t>(bounds.builds_per_second, 1)),
      in_atlas_(std::make_unique<std::bitset<0x10000>>()),
      absent_(std::make_unique<std::bitset<0x10000>>()),
      refused_(std::make_unique<std::bitset<0x10000>>()),
      seen_(std::make_unique<std::bitset<0x10000>>()) {
    for (const WindowFace& face : faces_) {
        const typeset::FontFile own{face.file.string(), 0};
        const auto same = std::ranges::find_if(families_, [&](const Family& family) { return family.own == own; });
        family_of_.push_back(static_cast<std::size_t>(same - families_.begin()));
        if (same == families_.end()) {
            families_.push_back(Family{.own = own,
                                       .own_characters = typeset::FontCharacters::read(own),
                                       .fallback = std::make_unique<typeset::FontFallback>(face.family, face.bold),
                                       .source = {}});
        }
        boxes_.push_back(typeset::missing_glyph(own, face.pixels));
    }
    build_first_atlas();
}

WindowFonts::~WindowFonts() = default;

void WindowFonts::note(std::u32string_view characters) {
    for (const char32_t c : characters) {
        // The toolkit keeps characters in 16 bits: one beyond draws as the box.
        if (c < 0x100 || c > 0xFFFF || c == kBox || first_character(c) || seen_->test(c)) continue;
        seen_->set(c);
        seen_order_.push_back(c);
    }
}

WindowFonts::Outcome WindowFonts::update(Clock::time_point now) {
    Outcome outcome;
    std::vector<char32_t> fresh;
    std::size_t shown = 0;
    bool any_not_refused = false;
    for (const char32_t c : seen_order_) {
        if (in_atlas_->test(c)) {
            ++shown;
        } else if (!absent_->test(c)) {
            if (!any_font_has(c)) {
                absent_->set(c);
                continue;
            }
            ++shown;
            fresh.push_back(c);
            any_not_refused = any_not_refused || !refused_->test(c);
        }
    }
    const auto forget = [this] {
        for (const char32_t c : seen_order_) seen_->reset(c);
        seen_order_.clear();
    };
    // Characters that were over the bound stay boxes until there is room for them.
    if (!texture_ || fresh.empty() || (!any_not_refused && shown > most_characters_)) {
        forget();
        return outcome;
    }
    while (!builds_.empty() && now - builds_.front() >= kBuildWindow) builds_.pop_front();
    const bool too_many = builds_.size() >= builds_per_second_;
    if (too_many || now < quiet_until_) {
        outcome.due = too_many ? std::max(builds_.front() + kBuildWindow, quiet_until_) : quiet_until_;
        forget();
        return outcome;
    }

    std::vector<char32_t> characters = extras_;
    characters.insert(characters.end(), fresh.begin(), fresh.end());
    const bool over = characters.size() > most_characters_;
    if (over) {
        // Over the bound: the characters this frame showed, in the order it showed them, then
        // those of earlier frames while there is room.
        characters.clear();
        for (const char32_t c : seen_order_) {
            if (characters.size() < most_characters_ && !absent_->test(c)) characters.push_back(c);
        }
        for (const char32_t c : extras_) {
            if (characters.size() < most_characters_ && !seen_->test(c)) characters.push_back(c);
        }
    }
    const std::set<char32_t> kept(characters.begin(), characters.end());
    refused_->reset();
    for (const char32_t c : fresh) {
        if (!kept.contains(c)) refused_->set(c);
    }
    forget();
    // Within the bound the atlas only takes the new characters in; over it, the characters it
    // keeps move together and the rows of those it lets go are free again.
    const auto without_room = over ? rearrange(characters) : add(fresh);
    if (!without_room.empty()) {
        log::warn(kWindowLog, "window: the font atlas has no room for {} more characters: they are drawn as boxes",
                  without_room.size());
        for (const char32_t c : without_room) refused_->set(c);
    }
    builds_.push_back(now);
    const double work = double(over ? characters.size() : fresh.size());
    quiet_until_ = now + std::chrono::duration_cast<Clock::duration>(
                             kQuietAfterFullBuild * (work / double(std::max<std::size_t>(most_characters_, 1))));
    outcome.change = texture_->take_change();
    log::debug(kWindowLog, "window: the font atlas holds {} characters beyond Latin-1, {}x{} pixels", extras_.size(),
               texture_->width(), texture_->height());
    return outcome;
}

int WindowFonts::source_of(Family& family, char32_t c) {
    if (const auto known = family.source.find(c); known != family.source.end()) return known->second;
    int source = -1;
    if (family.own_characters && family.own_characters->has(c)) {
        source = 0;
    } else {
        for (const typeset::FontFile& file : family.fallback->fonts_with(c)) {
            if (file == family.own) continue;
            auto plain = plain_.find(file);
            if (plain == plain_.end()) plain = plain_.emplace(file, typeset::has_plain_outlines(file)).first;
            if (!plain->second) continue;
            auto at = std::ranges::find(files_, file);
            if (at == files_.end()) at = files_.insert(files_.end(), file);
            source = static_cast<int>(at - files_.begin()) + 1;
            break;
        }
    }
    family.source.emplace(c, source);
    return source;
}

bool WindowFonts::any_font_has(char32_t c) {
    for (std::size_t face = 0; face < faces_.size(); ++face) {
        if (faces_[face].any_character && source_of(families_[family_of_[face]], c) >= 0) return true;
    }
    return false;
}

typeset::GlyphPainter* WindowFonts::painter_for(std::size_t face, char32_t c) {
    Family& family = families_[family_of_[face]];
    const int source = source_of(family, c);
    if (source < 0) return nullptr;
    const typeset::FontFile& file = source == 0 ? family.own : files_[static_cast<std::size_t>(source - 1)];
    const auto key = std::pair{file, faces_[face].pixels};
    auto known = painters_.find(key);
    if (known == painters_.end()) {
        known = painters_.emplace(key, typeset::GlyphPainter::open(file, key.second, typeset::GlyphPainter::Hinting::None))
                    .first;
    }
    return known->second.get();
}

void WindowFonts::build_first_atlas() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    atlas.TexDesiredWidth = kAtlasWidth;
    fonts_.assign(faces_.size(), nullptr);
    box_rects_.assign(faces_.size(), -1);
    // The toolkit reads the fonts' files only while it builds.
    std::map<std::string, std::vector<std::uint8_t>> bytes;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        const WindowFace& face = faces_[i];
        const std::string& path = families_[family_of_[i]].own.path;
        auto own = bytes.find(path);
        if (own == bytes.end()) {
            own = bytes.emplace(path, read_font_bytes(path)).first;
            if (own->second.empty()) log::warn(kWindowLog, "font {} is missing: the toolkit's own font stands in", path);
        }
        if (!own->second.empty()) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;
            fonts_[i] = atlas.AddFontFromMemoryTTF(own->second.data(), static_cast<int>(own->second.size()), face.pixels,
                                                   &config, kFirstCharacters);
        } else {
            ImFontConfig config;
            config.SizePixels = std::round(face.pixels);
            fonts_[i] = atlas.AddFontDefault(&config);
        }
        if (const auto& box = boxes_[i]) {
            box_rects_[i] = atlas.AddCustomRectFontGlyph(fonts_[i], static_cast<ImWchar>(kBox), std::max(box->width, 1),
                                                         std::max(box->height, 1), box->advance);
        }
    }
    if (!atlas.Build()) {
        log::warn(kWindowLog, "window: the font atlas could not be built: characters beyond Latin-1 are drawn as boxes");
        return;
    }
    draw_boxes();
    ImGui::GetIO().FontDefault = fonts_.front();
    first_free_row_ = rows_taken(atlas) + kGlyphPadding;
    texture_.emplace(atlas);
    shelves_.emplace(texture_->width(), first_free_row_, texture_->height());
}

// DejaVu's own box, in the places the atlas kept for it, set on the baseline as the font's
// glyphs are.
void WindowFonts::draw_boxes() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (!pixels) return;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        const auto& box = boxes_[i];
        if (!box || box_rects_[i] < 0) continue;
        const ImFontAtlasCustomRect& rect = *atlas.GetCustomRectByIndex(box_rects_[i]);
        for (int y = 0; y < box->height; ++y) {
            for (int x = 0; x < box->width; ++x) {
                pixels[(rect.Y + y) * width + rect.X + x] = box->coverage[static_cast<std::size_t>(y * box->width + x)];
            }
        }
        ImFont& font = *fonts_[i];
        for (ImFontGlyph& glyph : font.Glyphs) {
            if (glyph.Codepoint != kBox) continue;
            glyph.X0 = static_cast<float>(box->left);
            glyph.X1 = glyph.X0 + static_cast<float>(box->width);
            glyph.Y0 = std::round(font.Ascent) - static_cast<float>(box->top);
            glyph.Y1 = glyph.Y0 + static_cast<float>(box->height);
        }
    }
}

// The new characters' glyphs into free rows; those with no room left are given back.
std::vector<char32_t> WindowFonts::add(const std::vector<char32_t>& fresh) {
    std::vector<char32_t> extras = extras_;
    std::vector<char32_t> without_room;
    for (const char32_t c : fresh) {
        if (draw_character(c)) extras.push_back(c);
        else without_room.push_back(c);
    }
    take_extras(std::move(extras));
    return without_room;
}

// The characters kept, in their order, into rows emptied of every glyph drawn in: those held
// already are moved from where they were, the new ones drawn; those with no room left are given
// back.
std::vector<char32_t> WindowFonts::rearrange(const std::vector<char32_t>& characters) {
    const std::set<char32_t> wanted(characters.begin(), characters.end());
    std::unordered_map<char32_t, std::vector<std::pair<PlacedGlyph, typeset::GlyphPicture>>> held;
    for (const PlacedGlyph& glyph : placed_) {
        if (wanted.contains(glyph.character))
            held[glyph.character].emplace_back(glyph, texture_->read(glyph.x, glyph.y, glyph.width, glyph.height));
    }
    placed_.clear();
    texture_->clear_rows(first_free_row_, texture_->height());
    shelves_.emplace(texture_->width(), first_free_row_, texture_->height());
    std::vector<char32_t> extras;
    std::vector<char32_t> without_room;
    for (const char32_t c : characters) {
        const auto was = held.find(c);
        const bool put = was != held.end() ? put_character(std::move(was->second)) : draw_character(c);
        if (put) extras.push_back(c);
        else without_room.push_back(c);
    }
    take_extras(std::move(extras));
    return without_room;
}

// The character's glyph in every face that draws any character and has a font for it.
bool WindowFonts::draw_character(char32_t c) {
    std::vector<std::pair<PlacedGlyph, typeset::GlyphPicture>> glyphs;
    for (std::size_t face = 0; face < faces_.size(); ++face) {
        if (!faces_[face].any_character) continue;
        typeset::GlyphPainter* painter = painter_for(face, c);
        auto picture = painter ? painter->draw(c) : std::nullopt;
        if (!picture) continue;
        const PlacedGlyph glyph{.character = c,
                                .face = face,
                                .width = picture->width,
                                .height = picture->height,
                                .left = picture->left,
                                .top = picture->top,
                                .advance = picture->advance};
        glyphs.emplace_back(glyph, std::move(*picture));
    }
    return put_character(std::move(glyphs));
}

// One character's glyphs into places of their own, all or none.
bool WindowFonts::put_character(std::vector<std::pair<PlacedGlyph, typeset::GlyphPicture>> glyphs) {
    std::vector<PlacedGlyph> put;
    for (auto& [glyph, picture] : glyphs) {
        // A glyph without ink (a space) has an advance and no place.
        if (glyph.width > 0 && glyph.height > 0) {
            const auto place = place_for(glyph.width + kGlyphPadding, glyph.height + kGlyphPadding);
            if (!place) return false;
            glyph.x = place->x;
            glyph.y = place->y;
            texture_->write(glyph.x, glyph.y, picture);
        }
        put.push_back(glyph);
    }
    placed_.insert(placed_.end(), put.begin(), put.end());
    return true;
}

std::optional<AtlasShelves::Place> WindowFonts::place_for(int width, int height) {
    // A glyph larger than any texture can be has no place: the texture does not grow for it.
    if (width > texture_->width() || height > kAtlasMostRows - first_free_row_) return std::nullopt;
    for (;;) {
        if (const auto place = shelves_->place(width, height)) return place;
        if (texture_->height() >= kAtlasMostRows) return std::nullopt;
        texture_->grow(std::min(texture_->height() * 2, kAtlasMostRows));
        shelves_->extend(texture_->height());
    }
}

// The atlas's characters beyond the first ones, their glyphs in the fonts: the toolkit's own
// glyphs, then those drawn in, and its lookup tables built again.
void WindowFonts::take_extras(std::vector<char32_t> extras) {
    extras_ = std::move(extras);
    in_atlas_->reset();
    for (const char32_t c : extras_) in_atlas_->set(c);
    for (std::size_t face = 0; face < fonts_.size(); ++face) {
        ImFont& font = *fonts_[face];
        // Its tab glyph too, which building the lookup tables appends again.
        int kept = 0;
        for (int i = 0; i < font.Glyphs.Size; ++i) {
            if (built_with_atlas(font.Glyphs[i].Codepoint)) font.Glyphs[kept++] = font.Glyphs[i];
        }
        font.Glyphs.resize(kept);
        const float baseline = std::round(font.Ascent);
        for (const PlacedGlyph& glyph : placed_) {
            if (glyph.face != face) continue;
            const auto [u0, v0, u1, v1] = texture_->coordinates(glyph.x, glyph.y, glyph.width, glyph.height);
            const float x0 = static_cast<float>(glyph.left);
            const float y0 = baseline - static_cast<float>(glyph.top);
            font.AddGlyph(nullptr, static_cast<ImWchar>(glyph.character), x0, y0, x0 + static_cast<float>(glyph.width),
                          y0 + static_cast<float>(glyph.height), u0, v0, u1, v1, glyph.advance);
        }
        font.BuildLookupTable();
    }
}

}  // namespace corvane::client

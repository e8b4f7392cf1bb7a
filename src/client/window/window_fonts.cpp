#include "window/window_fonts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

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

constexpr auto kBuildWindow = std::chrono::seconds(1);
// A build takes time with its characters (some 0.2 s for a full atlas at one pixel a point): after
// one of a full atlas none comes for this long, after a smaller one for its share of it.
constexpr std::chrono::duration<double> kQuietAfterFullBuild = std::chrono::seconds(2);

bool first_character(char32_t c) {
    for (std::size_t i = 0; kFirstCharacters[i] != 0; i += 2) {
        if (c >= kFirstCharacters[i] && c <= kFirstCharacters[i + 1]) return true;
    }
    return false;
}

// The toolkit's glyph ranges (pairs of first and last, then 0) of sorted characters.
std::vector<std::uint16_t> ranges_of(std::vector<char32_t> characters) {
    std::ranges::sort(characters);
    std::vector<std::uint16_t> ranges;
    for (std::size_t i = 0; i < characters.size();) {
        std::size_t end = i + 1;
        while (end < characters.size() && characters[end] == characters[end - 1] + 1) ++end;
        ranges.push_back(static_cast<std::uint16_t>(characters[i]));
        ranges.push_back(static_cast<std::uint16_t>(characters[end - 1]));
        i = end;
    }
    ranges.push_back(0);
    return ranges;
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
            if (!bytes_of(own.path)) log::warn(kWindowLog, "font {} is missing: the toolkit's own font stands in", own.path);
        }
        boxes_.push_back(typeset::missing_glyph(own, face.pixels));
    }
    build({});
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

WindowFonts::Outcome WindowFonts::rebuild(Clock::time_point now) {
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
    if (fresh.empty() || (!any_not_refused && shown > most_characters_)) {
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
    if (characters.size() > most_characters_) {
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
    build(characters);
    builds_.push_back(now);
    quiet_until_ = now + std::chrono::duration_cast<Clock::duration>(
                             kQuietAfterFullBuild * (double(extras_.size()) / double(std::max<std::size_t>(most_characters_, 1))));
    outcome.built = true;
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

const std::vector<std::uint8_t>* WindowFonts::bytes_of(const std::string& path) {
    auto known = bytes_.find(path);
    if (known == bytes_.end()) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes;
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
        known = bytes_.emplace(path, std::move(bytes)).first;
    }
    return known->second.empty() ? nullptr : &known->second;
}

void WindowFonts::build(const std::vector<char32_t>& extras) {
    if (build_atlas(extras)) return;
    log::warn(kWindowLog, "window: the font atlas could not be built with {} more characters: they are drawn as boxes",
              extras.size());
    build_atlas({});
}

bool WindowFonts::build_atlas(const std::vector<char32_t>& extras) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    ranges_.clear();
    fonts_.assign(faces_.size(), nullptr);
    box_rects_.assign(faces_.size(), -1);
    std::set<std::string> used;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        const WindowFace& face = faces_[i];
        Family& family = families_[family_of_[i]];
        const auto* own = bytes_of(family.own.path);
        if (own) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;
            fonts_[i] = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(own->data()), static_cast<int>(own->size()),
                                                   face.pixels, &config, kFirstCharacters);
            used.insert(family.own.path);
        } else {
            ImFontConfig config;
            config.SizePixels = std::round(face.pixels);
            fonts_[i] = atlas.AddFontDefault(&config);
        }
        if (face.any_character && !extras.empty()) {
            std::map<int, std::vector<char32_t>> by_source;
            for (const char32_t c : extras) {
                const int source = source_of(family, c);
                if (source > 0 || (source == 0 && own)) by_source[source].push_back(c);
            }
            for (auto& [source, characters] : by_source) {
                const typeset::FontFile& file = source == 0 ? family.own : files_[static_cast<std::size_t>(source - 1)];
                const auto* bytes = bytes_of(file.path);
                if (!bytes) continue;
                // Merged into the face: one glyph each, without the oversampling of the first ones.
                ImFontConfig merged;
                merged.MergeMode = true;
                merged.FontDataOwnedByAtlas = false;
                merged.FontNo = file.index;
                merged.OversampleH = 1;
                ranges_.push_back(ranges_of(std::move(characters)));
                atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes->data()), static_cast<int>(bytes->size()),
                                           face.pixels, &merged, ranges_.back().data());
                used.insert(file.path);
            }
        }
        if (const auto& box = boxes_[i]) {
            box_rects_[i] = atlas.AddCustomRectFontGlyph(fonts_[i], static_cast<ImWchar>(kBox), std::max(box->width, 1),
                                                         std::max(box->height, 1), static_cast<float>(box->advance));
        }
    }
    const bool built = atlas.Build();
    // The toolkit reads the fonts' files only while it builds: those of no glyph now are let go.
    std::erase_if(bytes_, [&](const auto& entry) { return !used.contains(entry.first); });
    if (!built) return false;
    draw_boxes();
    ImGui::GetIO().FontDefault = fonts_.front();
    extras_ = extras;
    in_atlas_->reset();
    for (const char32_t c : extras_) in_atlas_->set(c);
    if (!extras_.empty()) {
        log::debug(kWindowLog, "window: font atlas built, {} characters beyond Latin-1, {}x{} pixels", extras_.size(),
                   atlas.TexWidth, atlas.TexHeight);
    }
    return true;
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

}  // namespace corvane::client

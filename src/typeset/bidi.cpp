#include "corvane/typeset/bidi.hpp"

#include <algorithm>

#include <fribidi.h>

namespace corvane::typeset {

namespace {

const FriBidiChar* as_fribidi(std::u32string_view text) { return reinterpret_cast<const FriBidiChar*>(text.data()); }

FriBidiStrIndex length_of(std::u32string_view text) { return static_cast<FriBidiStrIndex>(text.size()); }

std::vector<FriBidiCharType> bidi_types(std::u32string_view line) {
    std::vector<FriBidiCharType> types(line.size());
    fribidi_get_bidi_types(as_fribidi(line), length_of(line), types.data());
    return types;
}

std::vector<std::uint8_t> levels_of(std::u32string_view line, const std::vector<FriBidiCharType>& types) {
    const auto n = line.size();
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    fribidi_get_bracket_types(as_fribidi(line), length_of(line), types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_LTR;
    std::vector<std::uint8_t> out(n, 0);
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length_of(line), &direction, levels.data()) == 0) {
        return out;
    }
    std::ranges::transform(levels, out.begin(), [](FriBidiLevel level) { return static_cast<std::uint8_t>(level); });
    return out;
}

// Characters that draw nothing of their own once the line is laid out: the marks of direction,
// the embeddings, overrides and isolates, and what the algorithm calls boundary neutrals (the
// joiners, the byte order mark, controls).
bool drawn(char32_t c, FriBidiCharType type) {
    if (c == 0x200E || c == 0x200F || c == 0x061C) return false;
    return !FRIBIDI_IS_EXPLICIT_OR_BN(type) && !FRIBIDI_IS_ISOLATE(type);
}

// Characters whose order cannot change in a left-to-right paragraph and that no rule joins:
// below Hebrew, all but the soft hyphen.
bool stays_as_it_is(std::u32string_view line) {
    return std::ranges::all_of(line, [](char32_t c) { return c < 0x0590 && c != 0x00AD; });
}

std::u32string display_line(std::u32string_view line) {
    if (stays_as_it_is(line)) return std::u32string(line);
    const auto n = line.size();
    const auto types = bidi_types(line);
    const auto levels = levels_of(line, types);

    // Arabic joining into presentation forms and mirroring, on FriBidi's own level type.
    std::vector<FriBidiLevel> fribidi_levels(levels.begin(), levels.end());
    std::vector<FriBidiArabicProp> joining(n);
    fribidi_get_joining_types(as_fribidi(line), length_of(line), joining.data());
    fribidi_join_arabic(types.data(), length_of(line), fribidi_levels.data(), joining.data());
    std::u32string shaped(line);
    fribidi_shape(FRIBIDI_FLAG_SHAPE_MIRRORING | FRIBIDI_FLAGS_ARABIC, fribidi_levels.data(), length_of(line),
                  joining.data(), reinterpret_cast<FriBidiChar*>(shaped.data()));

    // A letter with the marks after it is one unit: turned round within itself first, so that the
    // reversal of its run puts the marks after the letter again (rule L3).
    std::vector<std::size_t> logical(n);
    for (std::size_t i = 0; i < n; ++i) logical[i] = i;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && types[end] == FRIBIDI_TYPE_NSM && levels[end] == levels[i]) ++end;
        if (levels[i] % 2 == 1 && end - i > 1) {
            std::reverse(logical.begin() + static_cast<std::ptrdiff_t>(i), logical.begin() + static_cast<std::ptrdiff_t>(end));
        }
        i = end;
    }
    std::u32string out;
    out.reserve(n);
    for (const std::size_t at : visual_order(levels)) {
        const std::size_t i = logical[at];
        // A ligature's second letter leaves a filler in its place.
        if (drawn(line[i], types[i]) && shaped[i] != FRIBIDI_CHAR_FILL) out.push_back(shaped[i]);
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> bidi_levels(std::u32string_view line) {
    if (line.empty()) return {};
    return levels_of(line, bidi_types(line));
}

std::vector<std::size_t> visual_order(std::span<const std::uint8_t> levels) {
    std::vector<std::size_t> order(levels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (levels.empty()) return order;
    std::uint8_t highest = 0;
    std::uint8_t lowest_odd = 255;
    for (const auto level : levels) {
        highest = std::max(highest, level);
        if (level % 2 == 1) lowest_odd = std::min(lowest_odd, level);
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        std::size_t i = 0;
        while (i < order.size()) {
            if (levels[order[i]] < level) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < order.size() && levels[order[end]] >= level) ++end;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        }
    }
    return order;
}

std::u32string display_order(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(text.find(U'\n', start), text.size());
        out += display_line(text.substr(start, end - start));
        if (end == text.size()) break;
        out.push_back(U'\n');
        start = end + 1;
    }
    return out;
}

}  // namespace corvane::typeset

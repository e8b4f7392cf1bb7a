/*
 * Reads a display size in two steps: split_size_text cuts at the "x", parse_size_text turns both
 * parts into numbers.
 */
#include "program/size_text.hpp"

#include "corvane/base/number_text.hpp"

namespace corvane::host {

std::optional<SizeParts> split_size_text(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    // Both parts are views into the given text, which must outlive them.
    return SizeParts{text.substr(0, x), text.substr(x + 1)};
}

std::optional<PixelSize> parse_size_text(const SizeParts& parts) {
    const auto width = parse_unsigned<std::uint32_t>(parts.width);
    const auto height = parse_unsigned<std::uint32_t>(parts.height);
    if (!width || !height) return std::nullopt;
    return PixelSize{*width, *height};
}

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// A size written "WIDTHxHEIGHT", such as 1920x1080.
namespace corvane::host {

struct SizeParts {
    std::string_view width;
    std::string_view height;
};

// The parts before and after the first "x" (lower case only), or none without one. Text after
// a second "x" stays in the height (and so makes it invalid).
std::optional<SizeParts> split_size_text(std::string_view text);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Both parts as unsigned 32-bit decimal numbers, each optionally preceded by one "+"; none
// when either is empty, a lone "+", holds a "-" or any other character, or overflows.
std::optional<PixelSize> parse_size_text(const SizeParts& parts);

}  // namespace corvane::host

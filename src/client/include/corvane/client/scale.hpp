#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::client {

// How the host's picture fills the window: whole inside it, covering it, or pixel for pixel.
enum class Scale : std::uint8_t { Fit, Fill, Native };

// "fit", "fill", "native": the words of hosts.json and of --scale.
inline constexpr std::array<std::string_view, 3> kScaleWords{"fit", "fill", "native"};

constexpr std::string_view scale_word(Scale scale) { return kScaleWords[static_cast<std::size_t>(scale)]; }

constexpr std::optional<Scale> scale_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kScaleWords.size(); ++i) {
        if (kScaleWords[i] == word) return static_cast<Scale>(i);
    }
    return std::nullopt;
}

}  // namespace corvane::client

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::client {

// How a Mac host's modifiers follow the PC keyboard: by shortcut (Ctrl is Command, so Ctrl+C
// copies), literally as labelled, or by position on the keyboard.
enum class KeyMapping : std::uint8_t { Shortcuts, Literal, Position };

// "shortcuts", "literal", "position": the words of hosts.json and of --keys.
inline constexpr std::array<std::string_view, 3> kKeyMappingWords{"shortcuts", "literal", "position"};

constexpr std::string_view key_mapping_word(KeyMapping mapping) {
    return kKeyMappingWords[static_cast<std::size_t>(mapping)];
}

constexpr std::optional<KeyMapping> key_mapping_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kKeyMappingWords.size(); ++i) {
        if (kKeyMappingWords[i] == word) return static_cast<KeyMapping>(i);
    }
    return std::nullopt;
}

}  // namespace corvane::client

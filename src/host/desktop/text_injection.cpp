#include "desktop/text_injection.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace corvane::host {
namespace {

using platform::KeyboardInput;

// The length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// The character at the start of the bytes and its length, or none when they start no
// well-formed character (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> next_character(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const auto length = sequence_length(lead);
    if (length == 0 || length > bytes.size()) return std::nullopt;
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t point = lead & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (next & 0x3F);
    }
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair{point, length};
}

// The characters of UTF-8 text; a byte that starts no well-formed character stands for U+FFFD.
std::u32string code_points(std::string_view text) {
    std::u32string points;
    while (!text.empty()) {
        const auto character = next_character(text);
        points.push_back(character ? character->first : U'\uFFFD');
        text.remove_prefix(character ? character->second : 1);
    }
    return points;
}

void add_key(std::vector<platform::InputRecord>& inputs, std::uint16_t scan_code) {
    inputs.push_back(KeyboardInput{.scan_code = scan_code, .flags = KeyboardInput::kScanCode});
    inputs.push_back(KeyboardInput{.scan_code = scan_code, .flags = KeyboardInput::kScanCode | KeyboardInput::kKeyUp});
}

void add_unit(std::vector<platform::InputRecord>& inputs, char16_t unit) {
    inputs.push_back(KeyboardInput{.scan_code = unit, .flags = KeyboardInput::kUnicode});
    inputs.push_back(KeyboardInput{.scan_code = unit, .flags = KeyboardInput::kUnicode | KeyboardInput::kKeyUp});
}

}  // namespace

std::vector<platform::InputRecord> text_inputs(std::string_view text) {
    std::vector<platform::InputRecord> inputs;
    for (const char32_t point : code_points(text)) {
        if (point == U'\t') {
            add_key(inputs, 0x0F);
        } else if (point == U'\n') {
            add_key(inputs, 0x1C);
        } else if (point == U'\r') {
            continue;
        } else if (point > 0xFFFF) {
            const char32_t offset = point - 0x10000;
            add_unit(inputs, static_cast<char16_t>(0xD800 + (offset >> 10)));
            add_unit(inputs, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            add_unit(inputs, static_cast<char16_t>(point));
        }
    }
    return inputs;
}

void inject_text(InputInjector& injector, std::string_view text) {
    const auto description = fmt::format("text of {} character(s)", code_points(text).size());
    if (!should_inject(injector, true, description)) return;
    const auto inputs = text_inputs(text);
    // Presses and releases come in pairs and the limit is even, so a pair never splits.
    for (std::size_t at = 0; at < inputs.size(); at += kTextBatchLimit) {
        const auto end = std::min(inputs.size(), at + kTextBatchLimit);
        submit_inputs(injector, {inputs.begin() + static_cast<std::ptrdiff_t>(at),
                                 inputs.begin() + static_cast<std::ptrdiff_t>(end)});
    }
}

}  // namespace corvane::host

#include "corvane/base/text.hpp"


#include <fmt/format.h>
#include "corvane/base/invariant.hpp"

namespace corvane {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the sequence that starts with `lead`, and the bounds its second byte must
// keep so that no overlong form, surrogate or code point above U+10FFFF gets through.
struct SequenceRule {
    std::size_t length;
    unsigned char second_min;
    unsigned char second_max;
};

bool sequence_rule(unsigned char lead, SequenceRule& rule) {
    if (lead >= 0xC2 && lead <= 0xDF) rule = {2, 0x80, 0xBF};
    else if (lead == 0xE0) rule = {3, 0xA0, 0xBF};
    else if (lead == 0xED) rule = {3, 0x80, 0x9F};
    else if (lead >= 0xE1 && lead <= 0xEF) rule = {3, 0x80, 0xBF};
    else if (lead == 0xF0) rule = {4, 0x90, 0xBF};
    else if (lead >= 0xF1 && lead <= 0xF3) rule = {4, 0x80, 0xBF};
    else if (lead == 0xF4) rule = {4, 0x80, 0x8F};
    else return false;
    return true;
}

bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        SequenceRule rule{};
        if (!sequence_rule(lead, rule) || bytes.size() - i < rule.length) return false;
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < rule.second_min || second > rule.second_max) return false;
        for (std::size_t k = 2; k < rule.length; ++k) {
            if (!is_continuation(static_cast<unsigned char>(bytes[i + k]))) return false;
        }
        i += rule.length;
    }
    return true;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> hex_byte_texts(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (const auto byte : bytes) texts.push_back(fmt::format("{:02x}", byte));
    return texts;
}

std::vector<std::string_view> pick_names_by_index(std::span<const std::string> names,
                                                  std::span<const std::size_t> positions) {
    std::vector<std::string_view> picked;
    picked.reserve(positions.size());
    for (const auto position : positions) {
        check_invariant(position < names.size(), "a position beyond the list of names");
        picked.emplace_back(names[position]);
    }
    return picked;
}

}  // namespace corvane

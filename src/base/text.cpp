/*
 * Helpers that trim, split, pick and format text, and that make control characters visible. The
 * two public escape functions share escaped_text and differ in whether bidirectional controls are
 * escaped too. debug_quote stands apart: it adds quotation marks and escapes quotes and
 * backslashes as well.
 */
#include "corvane/base/text.hpp"

#include <optional>

#include <fmt/format.h>

#include "corvane/base/invariant.hpp"
#include "corvane/base/utf8.hpp"

namespace corvane {

namespace {

bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The result is a view into the caller's text, empty if there is nothing but white space.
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

// The picked views point into names, so those strings must outlive the result unchanged. Order and
// duplicates follow positions: 2, 0, 2 gives three views.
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

// A final newline ends its line without starting another: "a\r\nb\n" gives "a" and "b", while
// empty text gives no lines.
std::vector<std::string> collect_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A carriage return is dropped only as part of a line ending; at the end of an
        // unterminated last line it stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

namespace {

// The bidirectional formatting character that starts at `at` (a mark, an embedding or override,
// an isolate), if one does.
std::optional<Utf8Char> bidi_control_at(std::string_view text, std::size_t at) {
    // None of these characters is ASCII, so plain bytes skip the decoding.
    if (static_cast<unsigned char>(text[at]) < 0x80) return std::nullopt;
    const Utf8Char c = decode_utf8(text, at);
    const char32_t v = c.value;
    const bool bidi = v == 0x061C || v == 0x200E || v == 0x200F || (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069);
    if (!c.valid || !bidi) return std::nullopt;
    return c;
}

std::string escaped_text(std::string_view text, bool bidi_controls) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // pass the test for control characters below.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            escaped += "\\n";
        } else if (byte == '\r') {
            escaped += "\\r";
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            escaped += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls: a terminal may take U+009B for an escape.
            escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            // Skips the second byte of the pair, which the escape already covers.
            ++i;
        } else if (const auto bidi = bidi_controls ? bidi_control_at(text, i) : std::nullopt) {
            escaped += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(bidi->value));
            // The loop's own increment accounts for the last byte: U+202E takes three bytes, so i
            // moves by two here.
            i += bidi->length - 1;
        } else {
            escaped += text[i];
        }
    }
    return escaped;
}

}  // namespace

std::string escape_control_characters(std::string_view text) { return escaped_text(text, false); }

std::string escape_log_text(std::string_view text) { return escaped_text(text, true); }

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Bytes from 0x80 up reach the default case and are copied as they are, which keeps UTF-8
        // sequences whole.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace corvane

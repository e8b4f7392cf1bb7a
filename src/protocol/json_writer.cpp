/*
 * Appends JSON text to a string the caller owns, which has to outlive the writer. Nesting needs no
 * stack: a single flag says whether the next key or value must be preceded by a comma. Opening a
 * container or writing a key clears it, and finishing a value or container sets it. The calls are
 * not checked, so the caller has to balance begins with ends and follow each key with exactly one
 * value. Numbers and strings are formatted by two free functions that know nothing of the flag.
 */
#include "json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "corvane/base/utf8.hpp"
#include "corvane/protocol/base64.hpp"

namespace corvane::protocol {

namespace {

// Whether the byte can be copied as it is without looking further.
constexpr std::array<bool, 256> make_plain_table() {
    // Bytes from 0x80 up stay false, so each non-ASCII character goes through the UTF-8 check
    // instead of being copied unseen.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['"'] = false;
    plain['\\'] = false;
    return plain;
}

constexpr auto kPlain = make_plain_table();

// Decimal exponents written without an exponent: 1e-7 < |x| < 1e21, as JavaScript does.
constexpr int kSmallestPlainExponent = -6;
constexpr int kLargestPlainExponent = 20;

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

}  // namespace

// Takes the shortest scientific form apart into sign, digits and exponent, then places the decimal
// point itself.
void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest digits that read back to the value, as "d.ddde±x".
    std::array<char, 32> buffer{};
    // The longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer
    // always suffices and the error code needs no check.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const auto exponent_text = text.substr(e + 1);
    // std::from_chars accepts a minus sign but no plus sign, so a plus has to be skipped or the
    // exponent would stay 0.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const auto count = static_cast<int>(digits.size());
    // With the first digit worth 10^exponent, the point falls after exponent + 1 digits. 0.00125
    // (digits 125, exponent -3) gets two zeros after "0."; 1500 (15, exponent 3) is padded to
    // "1500.0"; 12.5 (125, exponent 1) is split after two digits. Zero has the digit 0 and
    // exponent 0 and becomes "0.0".
    if (exponent >= kSmallestPlainExponent && exponent <= kLargestPlainExponent) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
    out += digits.front();
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    // Going through an int drops the padding of the exponent, so 1.5e-07 is written as 1.5e-7.
    out += std::to_string(exponent);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of plain bytes are appended in one piece; only the byte that ends a run is looked
        // at singly.
        const auto start = i;
        while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text.data() + start, i - start);
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            append_escape(out, c);
            ++i;
            continue;
        }
        const auto character = decode_utf8(text, i);
        if (character.valid) {
            out.append(text.data() + i, character.length);
        } else {
            append_utf8(out, kReplacementCharacter);
        }
        // Invalid input advances by the decoder's length too, which must be at least 1 for the
        // loop to end.
        i += character.length;
    }
    out += '"';
}

void JsonWriter::separate() {
    if (need_comma_) out_ += ',';
}

void JsonWriter::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
}

void JsonWriter::end_object() {
    out_ += '}';
    // The closed container is itself a value of its parent, so a sibling after it needs a comma,
    // even when the container was empty.
    need_comma_ = true;
}

void JsonWriter::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
}

void JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
}

void JsonWriter::key(std::string_view key) {
    separate();
    append_json_string(out_, key);
    out_ += ':';
    // The value after the colon calls separate() as well and must not put a comma there.
    need_comma_ = false;
}

void JsonWriter::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    // Both 64-bit integer types need at most 20 characters, sign included.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
    need_comma_ = true;
}

void JsonWriter::integer(std::uint64_t value) {
    separate();
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
    need_comma_ = true;
}

void JsonWriter::number(double value) {
    separate();
    append_json_number(out_, value);
    need_comma_ = true;
}

void JsonWriter::string(std::string_view text) {
    separate();
    append_json_string(out_, text);
    need_comma_ = true;
}

void JsonWriter::base64(std::span<const std::uint8_t> bytes) {
    separate();
    // The base64 alphabet holds nothing that JSON escapes, so the text skips append_json_string.
    out_ += '"';
    append_base64(out_, bytes);
    out_ += '"';
    need_comma_ = true;
}

}  // namespace corvane::protocol

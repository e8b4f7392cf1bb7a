/*
 * Rewrites text for logs, notices and titles by two routes: the escaping functions go byte by byte
 * and keep control characters readable, while the title function decodes whole characters and
 * blanks them.
 */
#include "window/peer_text.hpp"

#include <fmt/format.h>

#include "corvane/base/utf8.hpp"

namespace corvane::client {

namespace {

// Bytes from 0x80 up do not count, as they are parts of multi-byte UTF-8 characters.
bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void append_escaped(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    }
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_control(static_cast<unsigned char>(c))) append_escaped(out, c);
        else out += c;
    }
    return out;
}

std::string window_system_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Works on decoded characters because a C1 control takes two bytes: 0xC2 0x85 is U+0085
        // and becomes one space.
        const Utf8Char c = decode_utf8(text, at);
        const bool control = c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F);
        append_utf8(out, control ? U' ' : c.value);
        at += c.length;
    }
    return out;
}

std::string quoted_text(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // The backslash is escaped too, so that one in the text cannot be taken for the start of
        // an escape.
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (is_control(static_cast<unsigned char>(c))) {
            append_escaped(quoted, c);
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace corvane::client

/*
 * Gives the protocol tests readable byte strings: hex turns text into bytes, and concat joins
 * pieces into longer inputs.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace corvane::protocol::test {

using Bytes = std::vector<std::uint8_t>;

// Bytes written out as hexadecimal pairs, blanks between them ignored: "02 01 02 FF".
inline Bytes hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    Bytes out;
    // -1 means no digit is waiting; otherwise this is the first half of a pair, so "2F" gives 2 <<
    // 4 | 15 = 47.
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = digit(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Taking a by value leaves the caller's bytes unchanged.
inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace corvane::protocol::test

/*
 * Builds the text of a pairing link. The two free texts are percent-encoded first, then the pieces
 * are appended in a fixed order to one string, and the local hex copy of the secret is wiped. The
 * returned text still holds the secret in hex, so that copy is the caller's to look after.
 */
#include "corvane/link/pairing_link.hpp"

#include <sodium.h>

#include "corvane/link/hex.hpp"

namespace corvane::link {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character of two bytes gives two escapes: C3 A9 becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Without the cast a byte from 0x80 up could be negative, and the shift below would index
        // before kDigits.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0f];
        }
    }
    return out;
}

}  // namespace

std::string pairing_link_text(const DeviceId& host, std::span<const std::uint8_t, 16> secret,
                              std::string_view service_url, std::string_view host_name) {
    const auto svc = percent_encode(service_url);
    const auto name = percent_encode(host_name);
    auto secret_hex = hex_encode(secret);
    // Reserved whole up front, so that no reallocation leaves a copy of the secret behind.
    std::string text;
    // The fixed pieces take 43 characters and the secret's hex 32, which leaves 117 of the 192 for
    // the host's text.
    text.reserve(64 + 2 * 64 + svc.size() + name.size());
    text += "corvane://pair?v=1&host=";
    text += host.text();
    text += "&secret=";
    text += secret_hex;
    text += "&svc=";
    text += svc;
    text += "&name=";
    text += name;
    sodium_memzero(secret_hex.data(), secret_hex.size());
    return text;
}

}  // namespace corvane::link

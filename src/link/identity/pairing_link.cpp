#include "corvane/link/pairing_link.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/service_url.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/link/device_name.hpp"
#include "corvane/link/hex.hpp"

namespace corvane::link {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (is_unreserved(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            append_escaped(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

// The byte of the two hex digits after a "%" at `pos`, if they are there.
std::optional<std::uint8_t> escaped_byte(std::string_view text, std::size_t pos) {
    auto digits = text.substr(pos + 1, 2);
    if (digits.size() != 2) return std::nullopt;
    const auto byte = next_hex_byte(digits);
    return byte ? *byte : std::nullopt;
}

// One name or value of form data: "+" is a space, "%" and two hex digits a byte (a "%" without
// them stays as it is), and bytes that are not UTF-8 become U+FFFD.
void form_decode(std::string_view raw, SecretText& out) {
    SecretText bytes;
    bytes.text().reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes.text() += ' ';
            continue;
        }
        const auto byte = c == '%' ? escaped_byte(raw, i) : std::nullopt;
        if (byte) {
            bytes.text() += static_cast<char>(*byte);
            i += 2;
        } else {
            bytes.text() += c;
        }
    }
    out.assign(utf8_lossy(bytes.text()));
}

// The fields a pairing link carries; the rest of its query is ignored.
struct LinkFields {
    std::optional<SecretText> v, host, secret, svc, name;

    std::optional<SecretText>* slot(std::string_view key) {
        if (key == "v") return &v;
        if (key == "host") return &host;
        if (key == "secret") return &secret;
        if (key == "svc") return &svc;
        if (key == "name") return &name;
        return nullptr;
    }
};

// Reads the query as form data into `fields`; false when one of the fields is given twice.
bool read_fields(std::string_view query, LinkFields& fields) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        SecretText key;
        form_decode(piece.substr(0, equals), key);
        auto* slot = fields.slot(key.text());
        if (!slot) continue;
        if (slot->has_value()) return false;
        slot->emplace();
        form_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1), **slot);
    }
    return true;
}

bool forbidden_in_uri(unsigned char c) {
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '\\': case '^': case '[': case ']':
            return true;
        default: return c <= 0x20 || c >= 0x7f;
    }
}

// A pasted or typed link made fit for an RFC 3986 reader the way a browser's URL reader forgives
// it: white space and controls around it and tabs and line breaks inside it are dropped, and
// characters RFC 3986 forbids (a "%" without two hex digits included) are percent-encoded, which
// the form reading of the query undoes.
void prepare_link(std::string_view text, SecretText& out) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Reserved whole up front, so that no reallocation leaves a copy of the secret behind.
    out.text().reserve(3 * text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        const bool lone_percent = c == '%' && !escaped_byte(text, i);
        if (lone_percent || forbidden_in_uri(c)) {
            append_escaped(out.text(), c);
        } else {
            out.text() += static_cast<char>(c);
        }
    }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

std::unexpected<ConnectError> not_a_link(std::string_view word) {
    return std::unexpected(ConnectError::invalid(fmt::format("not a Corvane pairing link: {}", word)));
}

}  // namespace

std::string pairing_link_text(const DeviceId& host, std::span<const std::uint8_t, 16> secret,
                              std::string_view service_url, std::string_view host_name) {
    const auto svc = percent_encode(service_url);
    const auto name = percent_encode(host_name);
    auto secret_hex = hex_encode(secret);
    // Reserved whole up front, so that no reallocation leaves a copy of the secret behind.
    std::string text;
    text.reserve(64 + 2 * 64 + svc.size() + name.size());
    text += "corvane://pair?v=1&host=";
    text += host.text();
    text += "&secret=";
    text += secret_hex;
    text += "&svc=";
    text += svc;
    text += "&name=";
    text += name;
    wipe_secret(secret_hex.data(), secret_hex.size());
    return text;
}

std::expected<PairingLink, ConnectError> parse_pairing_link(std::string_view text) {
    SecretText prepared;
    prepare_link(text, prepared);
    const auto url = boost::urls::parse_uri(prepared.text());
    if (!url) return not_a_link("unreadable");
    // The host is opaque to a URL reader for this scheme, so it is compared as written.
    if (!equals_ignoring_case(url->scheme(), "corvane") || !url->has_authority() || url->encoded_host() != "pair") {
        return not_a_link("expected corvane://pair");
    }
    LinkFields fields;
    if (!read_fields(url->encoded_query(), fields)) return not_a_link("a repeated field");
    if (!fields.v || fields.v->text() != "1") return not_a_link("unsupported version");
    if (!fields.host) return not_a_link("no host");
    const auto host = parse_device_id(fields.host->text());
    if (!host) return std::unexpected(host.error());
    if (!fields.secret) return not_a_link("no secret");
    auto secret = parse_hex16(fields.secret->text());
    if (!secret) return not_a_link("the secret is 32 hex digits");
    const Secret<16> kept(*secret);
    wipe_secret(secret->data(), secret->size());
    if (!fields.svc) return not_a_link("no service URL");
    auto service_url = check_service_url(fields.svc->text());
    if (!service_url) return std::unexpected(service_url.error());

    PairingLink link{std::move(*service_url), *host,
                     clean_device_name(fields.name ? std::string_view(fields.name->text()) : std::string_view()),
                     kept};
    return link;
}

}  // namespace corvane::link

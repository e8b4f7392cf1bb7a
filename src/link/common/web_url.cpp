/*
 * Reads an absolute URL leniently, much as a browser does, and returns it as a Boost URL.
 * read_web_url strips stray controls, lower-cases the scheme and hands http, https, ws, wss and
 * ftp to read_special; other schemes go straight to Boost's stricter parser. read_special cuts the
 * text into user info, host, port, path, query and fragment, normalises them, joins them again and
 * lets Boost parse the result. The helpers therefore aim at text that RFC 3986 accepts, and a
 * special URL that cannot be read gives none.
 */
#include "common/web_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <idn2.h>

#include "corvane/base/big_endian.hpp"

namespace corvane::link {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a character that is_hex has accepted.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string strip_controls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

enum class Part { Userinfo, Path, Query, Fragment };

// Whether a byte is percent-encoded in a part: the standard's encode set for that part, widened
// to what RFC 3986 forbids there.
bool must_encode(unsigned char c, Part part) {
    // Bytes from 0x80 up are encoded one by one, so "é" in UTF-8 becomes %C3%A9.
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '\\': case '^':
        case '[': case ']': case '#':
            return true;
        // A bare "?" would end the path or the authority; inside a query or fragment it is
        // ordinary text.
        case '?': return part == Part::Path || part == Part::Userinfo;
        case '\'': return part == Part::Query;
        case '/': case ':': case ';': case '=': case '@': return part == Part::Userinfo;
        default: return false;
    }
}

std::string encode(std::string_view text, Part part) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // A complete escape is kept, so nothing is encoded twice: "%41" stays as it is, while
            // "100%" becomes "100%25".
            const bool escape = i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
            out += escape ? "%" : "%25";
        } else if (must_encode(c, part)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A "%" without two hex digits after
// it is kept.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Returns one part more than there are separators, so the result is never empty and callers may
// use back(): "1.2." gives "1", "2" and "". The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// One part of an IPv4 host: decimal, octal after a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    // "0x" with nothing after it reads as 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        // 99 lies above every radix, so a character that is no digit fails the same test as an 8
        // in an octal number.
        const int digit = is_hex(c) ? hex_value(c) : 99;
        if (digit >= radix) return std::nullopt;
        // Anything past 2^32 is refused later; stop growing well before overflow.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Decides by the last part alone whether read_host has to read the host as IPv4. "example.0x1f"
// counts, and is then refused by parse_ipv4 instead of passing as a name.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    // Digits count even where they form no valid number: "09" is bad octal, yet it must not pass
    // as a domain name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

// The last number fills all the bytes the earlier ones leave free: "127.1" is 127 << 24 plus 1, or
// 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With n parts the last one spans 5 - n bytes: its limit is 2^24 for two parts and 256 for
    // four.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// The standard's form: eight pieces in lower-case hex, the first longest run of two or more
// zero pieces written as "::".
std::string ipv6_text(const boost::asio::ip::address_v6::bytes_type& bytes) {
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = big_endian::load_u16(bytes.data() + 2 * i);
    // Index 8 means no run was found. Starting the length at 1 leaves a single zero piece written
    // as "0", and the strict comparison below keeps the first of equally long runs.
    std::size_t best = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        // At a non-zero piece `j` has not moved, so the index must be stepped by hand or the loop
        // would not end.
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before a run has already written its own ":", so one more completes the
            // "::", as in "1::1". Only a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ":";
    }
    return out + "]";
}

std::optional<std::string> ipv6_host(std::string_view inside) {
    // Asio's parser accepts a zone, as in fe80::1%eth0, but ipv6_text works on the 16 address
    // bytes and would silently drop it.
    if (inside.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v6(std::string(inside), ec);
    if (ec) return std::nullopt;
    return ipv6_text(address.to_bytes());
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII names are merely lower-cased. Others go through libidn2, which turns "bücher.example"
    // into "xn--bcher-kva.example".
    if (ascii) {
        std::string out;
        for (char c : domain) out.push_back(lower(c));
        return out;
    }
    char* converted = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
        return std::nullopt;
    // libidn2 allocated the string, so it has to be released with idn2_free, even if making the
    // copy throws.
    std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    return std::string(owned.get());
}

bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of a special URL, serialised as the standard does, or none.
std::optional<std::string> read_host(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        return ipv6_host(text.substr(1, text.size() - 2));
    }
    const std::string decoded = percent_decode(text);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    // The test runs on the decoded host, so an escaped delimiter such as %2F or %40 is refused
    // like a plain one.
    if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return is_forbidden_domain_byte(c); }))
        return std::nullopt;
    // From here on the host becomes dotted decimal or is refused, so callers see one spelling of
    // an address: "0x7f.1" comes out as 127.0.0.1.
    if (!ends_in_a_number(*ascii)) return ascii;
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    std::array<std::uint8_t, 4> octets;
    big_endian::store(octets.data(), *ipv4);
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
    // The longest spelling, "%2e%2e", has six characters.
    if (segment.size() < 2 || segment.size() > 6) return false;
    std::string folded;
    for (char c : segment) folded.push_back(lower(c));
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The path of a special URL ("\" already turned into "/"): dot segments resolved, characters
// encoded, "/" when empty.
std::string read_path(std::string_view path) {
    if (path.empty()) return "/";
    // A non-empty path starts with "/", because read_special cuts it where the authority ended;
    // that first character is dropped here.
    const auto raw = split(path.substr(1), '/');
    std::vector<std::string> segments;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const bool last = i + 1 == raw.size();
        if (is_double_dot(raw[i])) {
            // With nothing left to remove, ".." is ignored: "/../b" becomes "/b".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which writes the closing slash:
            // "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(raw[i])) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(raw[i], Part::Path));
        }
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    return out.empty() ? "/" : out;
}

std::optional<boost::urls::url> read_special(const std::string& scheme, std::string_view rest) {
    // Any run of slashes, either way round, leads to the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string userinfo;
    // The last "@" ends the user info; earlier ones belong to it and are encoded, so "a@b@host"
    // has the user "a%40b".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto info = authority.substr(0, at);
        const auto colon = info.find(':');
        const std::string user = encode(info.substr(0, colon), Part::Userinfo);
        const std::string password = colon == std::string_view::npos ? "" : encode(info.substr(colon + 1), Part::Userinfo);
        // User info with neither name nor password vanishes, "@" included.
        if (!user.empty() || !password.empty()) userinfo = password.empty() ? user : user + ":" + password;
        authority.remove_prefix(at + 1);
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside the brackets of an IPv6 host separates no port: in "[::1]" the last colon
    // comes before the "]", in "[::1]:80" after it.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        has_port = true;
    }
    auto host = read_host(host_text);
    if (!host) return std::nullopt;

    std::string port;
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
        // Leading zeros go before the length test, so "000080" is port 80. At most five digits
        // reach stoul, which therefore cannot overflow.
        const auto first = port_text.find_first_not_of('0');
        const auto significant = first == std::string_view::npos ? std::string_view() : port_text.substr(first);
        if (significant.size() > 5) return std::nullopt;
        const unsigned long value = significant.empty() ? 0 : std::stoul(std::string(significant));
        if (value > 65535) return std::nullopt;
        if (default_port(scheme) != value) port = std::to_string(value);
    }

    std::string path_text(rest.substr(0, rest.find_first_of("?#")));
    for (char& c : path_text)
        if (c == '\\') c = '/';
    // Backslashes were replaced one for one, so path_text is still as long as the piece it was
    // copied from.
    rest.remove_prefix(path_text.size());

    std::string text = scheme + "://";
    if (!userinfo.empty()) text += userinfo + "@";
    text += *host;
    if (!port.empty()) text += ":" + port;
    text += read_path(path_text);
    if (!rest.empty() && rest.front() == '?') {
        const auto end = rest.find('#');
        // `rest` begins with "?", so the query has end - 1 bytes from index 1: for "?a#b" `end` is
        // 2 and the query is "a".
        text += "?" + encode(rest.substr(1, end == std::string_view::npos ? end : end - 1), Part::Query);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!rest.empty() && rest.front() == '#') text += "#" + encode(rest.substr(1), Part::Fragment);

    // The host did not go through encode, so a character such as "{" in it gets this far and is
    // refused by Boost.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    // The parse result only refers to `text`, a local; the returned URL needs its own copy.
    return boost::urls::url(*parsed);
}

}  // namespace

std::optional<boost::urls::url> read_web_url(std::string_view input) {
    const std::string text = strip_controls(input);
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    std::string scheme;
    // A host with a port but no scheme also gets through: "example.com:443" reads as a URL with
    // the scheme "example.com".
    for (char c : std::string_view(text).substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(lower(c));
    }
    const std::string_view rest = std::string_view(text).substr(colon + 1);
    if (is_special(scheme)) return read_special(scheme, rest);
    if (auto parsed = boost::urls::parse_uri(text)) {
        boost::urls::url url(*parsed);
        // Boost keeps the scheme as typed, so the lower-case form is set for callers that compare
        // it.
        url.set_scheme(scheme);
        return url;
    }
    // When Boost refuses the text, the URL carries the scheme and nothing else. That is enough for
    // check_service_url to reject it for its scheme.
    boost::urls::url url;
    url.set_scheme(scheme);
    return url;
}

}  // namespace corvane::link

/*
 * Checks the text form of a pairing link in both directions: building one from a device id, a
 * secret, a service URL and a host name, and reading one back. The writing tests compare whole
 * strings, so field order and percent-encoding are fixed to the byte. The reading tests are tables
 * of link texts, one with variants that must still parse and one with broken links and the exact
 * error text for each. The tables share small helpers that put a query together from known good
 * fields, so a case differs from a valid link in the one point it tests.
 */
#include <gtest/gtest.h>

#include "corvane/link/pairing_link.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link {
namespace {

// The same sixteen bytes as kSecretHex below, in binary form; the two have to be changed together.
const auto kSecret = test::array_from_hex<16>("00112233445566778899aabbccddeeff");

TEST(PairingLinkText, WritesEveryFieldInOrder) {
    // Letters, digits and the four marks ~_-. stay as they are. Everything else is escaped byte by
    // byte with upper-case hex, so the two UTF-8 bytes of the accented letter become %C3%A9 and a
    // space becomes %20, not a plus.
    EXPECT_EQ(pairing_link_text(test::id_of(test::kKeyA), kSecret, "https://signal.example/corvane/",
                                "Anna's PC \xc3\xa9~_-."),
              "corvane://pair?v=1&host=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
              "&secret=00112233445566778899aabbccddeeff"
              "&svc=https%3A%2F%2Fsignal.example%2Fcorvane%2F"
              "&name=Anna%27s%20PC%20%C3%A9~_-.");
    // An empty name is still written, as a bare name= at the end.
    EXPECT_EQ(pairing_link_text(test::id_of(test::kKeyB), kSecret, "http://127.0.0.1:8080", ""),
              "corvane://pair?v=1&host=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
              "&secret=00112233445566778899aabbccddeeff&svc=http%3A%2F%2F127.0.0.1%3A8080&name=");
}

// The device id as hex text, taken from the key that id_of(kKeyA) is made from; the parse tests
// compare against that id.
const std::string kHost(test::kKeyA);
const std::string kSecretHex = "00112233445566778899aabbccddeeff";

// Adds the query as it stands, without escaping, so a case can contain broken or raw characters.
std::string link(std::string_view query) { return "corvane://pair?" + std::string(query); }

// Other cases cut this text at fixed places: four characters at the front remove v=1& and seven at
// the end remove name=PC. The fields at both ends must keep their place and length.
std::string valid_query() { return "v=1&host=" + kHost + "&secret=" + kSecretHex + "&svc=https://signal.example&name=PC"; }

TEST(PairingLinkParse, RoundTrip) {
    // Slashes, the apostrophe and the accented letter are escaped on the way out, so the equal
    // values below show that reading undoes the writing.
    const auto text = pairing_link_text(test::id_of(test::kKeyA), kSecret, "https://signal.example/corvane",
                                        "Anna's PC \xc3\xa9");
    const auto parsed = parse_pairing_link(text);
    ASSERT_TRUE(parsed) << fmt_connect_error(parsed.error());
    EXPECT_EQ(parsed->host, test::id_of(test::kKeyA));
    EXPECT_EQ(parsed->secret, Secret<16>(kSecret));
    EXPECT_EQ(parsed->service_url.buffer(), "https://signal.example/corvane");
    EXPECT_EQ(parsed->host_name, "Anna's PC \xc3\xa9");
}

TEST(PairingLinkParse, FormReading) {
    struct Case {
        const char* what;
        std::string text;
        std::string name;
    };
    // Some cases need a closer look. %E2%80%AE is the right-to-left override U+202E, which
    // cleaning removes together with the outer spaces and the newline. The line break is put after
    // 20 characters, eleven digits into the host id, so the id has its 64 digits only if the break
    // is taken out. The fragment's name is neither used nor counted as a repeated field.
    const Case cases[] = {
        {"plus and %20 read as spaces", link("v=1&host=" + kHost +
            "&secret=" + kSecretHex + "&svc=https%3A%2F%2Fsignal.example&name=My+Home%20PC"), "My Home PC"},
        {"other keys are ignored", link("extra=1&" + valid_query() + "&utm=x&&"), "PC"},
        {"no name reads as empty", link("v=1&host=" + kHost + "&secret=" + kSecretHex + "&svc=https://s.example"), ""},
        {"a name is cleaned", link(valid_query().substr(0, valid_query().size() - 7) + "&name=%E2%80%AE++Evil%0A"),
         "Evil"},
        {"bytes that are no UTF-8 are replaced", link("v=1&host=" + kHost + "&secret=" + kSecretHex +
            "&svc=https://s.example&name=a%FFb"), "a\xef\xbf\xbd" "b"},
        {"a lone percent stays", link("v=1&host=" + kHost + "&secret=" + kSecretHex + "&svc=https://s.example&name=50%"),
         "50%"},
        {"the scheme in capitals", "CORVANE://pair?" + valid_query(), "PC"},
        {"upper-case hex", link("v=1&host=" + std::string("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A") +
            "&secret=00112233445566778899AABBCCDDEEFF&svc=https://signal.example&name=PC"), "PC"},
        {"a key without a value", link(valid_query() + "&flag"), "PC"},
        {"white space around and a line break inside", " \t" + link(valid_query().substr(0, 20) + "\r\n" +
            valid_query().substr(20)) + "\n", "PC"},
        {"raw spaces and quotes in a value", link("v=1&host=" + kHost + "&secret=" + kSecretHex + "&svc=https://s.example&name=My \"PC\""), "My \"PC\""},
        {"a fragment is no part of the query", link(valid_query() + "#name=other"), "PC"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_pairing_link(c.text);
        ASSERT_TRUE(parsed) << c.what << ": " << fmt_connect_error(parsed.error());
        EXPECT_EQ(parsed->host_name, c.name) << c.what;
        // The host and the secret are checked for each case too, so a lenient reading of one field
        // may not damage the others.
        EXPECT_EQ(parsed->host, test::id_of(test::kKeyA)) << c.what;
        EXPECT_EQ(parsed->secret, Secret<16>(kSecret)) << c.what;
    }
}

TEST(PairingLinkParse, ErrorWords) {
    struct Case {
        std::string text;
        std::string error;
    };
    // These words come with the common prefix. The errors about the device id and the service URL
    // are expected without it, so their cases spell out the whole text.
    const auto prefixed = [](std::string_view word) { return "invalid: not a Corvane pairing link: " + std::string(word); };
    // Builds a query with one required field left out. The leading & makes an empty part, which
    // the parser skips, as the case with other keys above shows.
    const auto without = [&](std::string_view key) {
        std::string query;
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"v", "1"}, {"host", kHost}, {"secret", kSecretHex}, {"svc", "https://signal.example"}}) {
            if (k != key) query += "&" + k + "=" + v;
        }
        return link(query);
    };
    // The version is compared as text, so 01 is refused although it equals 1 as a number, and a
    // missing version gets the same words as a wrong one. The wrong lengths are one digit off: 63
    // for the host, 31 and 33 for the secret. A second name is refused even though the name itself
    // is optional.
    const Case cases[] = {
        {"", prefixed("unreadable")},
        {"pair?v=1", prefixed("unreadable")},
        {"corvane pair", prefixed("unreadable")},
        {"https://pair?" + valid_query(), prefixed("expected corvane://pair")},
        {"corvane://pairs?" + valid_query(), prefixed("expected corvane://pair")},
        {"corvane:pair?" + valid_query(), prefixed("expected corvane://pair")},
        {"corvane://PAIR?" + valid_query(), prefixed("expected corvane://pair")},
        {link(valid_query() + "&secret=" + kSecretHex), prefixed("a repeated field")},
        {link(valid_query() + "&name=again"), prefixed("a repeated field")},
        {link("v=2&" + valid_query().substr(4)), prefixed("unsupported version")},
        {link("v=01&" + valid_query().substr(4)), prefixed("unsupported version")},
        {without("v"), prefixed("unsupported version")},
        {without("host"), prefixed("no host")},
        {link("v=1&host=" + kHost.substr(1) + "&secret=" + kSecretHex + "&svc=https://s.example"),
         "invalid: a device id is 64 hex digits"},
        {without("secret"), prefixed("no secret")},
        {link("v=1&host=" + kHost + "&secret=" + kSecretHex.substr(1) + "&svc=https://s.example"),
         prefixed("the secret is 32 hex digits")},
        {link("v=1&host=" + kHost + "&secret=" + kSecretHex + "0&svc=https://s.example"),
         prefixed("the secret is 32 hex digits")},
        {without("svc"), prefixed("no service URL")},
        {link("v=1&host=" + kHost + "&secret=" + kSecretHex + "&svc=ftp://s.example"),
         "invalid: the service URL must be https://host: ftp://s.example"},
        {link("v=1&host=" + kHost + "&secret=" + kSecretHex + "&svc=http://s.example"),
         "invalid: the service URL must be https:// (http:// only to this computer): http://s.example"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_pairing_link(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // The kind is checked apart from the text, since callers can branch on it without reading
        // the message.
        EXPECT_EQ(parsed.error().kind(), ConnectError::Kind::Invalid) << c.text;
        EXPECT_EQ(fmt_connect_error(parsed.error()), c.error) << c.text;
    }
}

}  // namespace
}  // namespace corvane::link

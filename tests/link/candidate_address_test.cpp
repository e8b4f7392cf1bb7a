/*
 * Checks how addresses offered as link candidates are judged, classified, normalized and read from
 * text. The tests are mostly tables: each row holds an input and the expected answer, and a
 * failure prints that input. The functions are separate steps with rules of their own, so an
 * address can parse and still be unusable, or have a path kind although it would be refused as a
 * candidate.
 */
#include <gtest/gtest.h>

#include "paths/candidate_address.hpp"
#include "link/testing/test_bytes.hpp"

namespace corvane::link {
namespace {

namespace ip = boost::asio::ip;

TEST(CandidateAddress, UsableCandidates) {
    struct Case {
        SocketAddress address;
        bool usable;
        bool usable_with_loopback;
    };
    // The loopback flag changes the answer for loopback addresses alone, and port 0 is refused
    // even then. IPv4-mapped addresses are judged by the IPv4 address inside. fec0::1 lies just
    // past febf::1, the upper end of the link-local range fe80::/10, and is therefore usable.
    const Case cases[] = {
        {v4("100.64.1.1", 5000), true, true},
        {v4("10.0.0.5", 5000), true, true},
        {v4("192.168.1.2", 5000), true, true},
        {v4("8.8.8.8", 5000), true, true},
        {v4("169.254.3.4", 5000), false, false},
        {v4("224.0.0.1", 5000), false, false},
        {v4("255.255.255.255", 5000), false, false},
        {v4("0.1.2.3", 5000), false, false},
        {v4("192.0.2.9", 5000), false, false},
        {v4("198.51.100.7", 5000), false, false},
        {v4("203.0.113.1", 5000), false, false},
        {v4("127.0.0.1", 5000), false, true},
        {v4("127.8.9.10", 5000), false, true},
        {v4("10.0.0.5", 0), false, false},
        {v6("::ffff:10.0.0.5", 5000), true, true},
        {v6("::ffff:127.0.0.1", 5000), false, true},
        {v6("::ffff:169.254.3.4", 5000), false, false},
        {v6("2001:db8::1", 5000), false, false},
        {v6("ff02::1", 5000), false, false},
        {v6("fe80::1", 5000), false, false},
        {v6("febf::1", 5000), false, false},
        {v6("::", 5000), false, false},
        {v6("100::1", 5000), false, false},
        {v6("::1", 5000), false, true},
        {v6("::1", 0), false, false},
        {v6("2a01:4f8::1", 5000), true, true},
        {v6("fd12::1", 5000), true, true},
        {v6("fec0::1", 5000), true, true},
        {v6("2a01:4f8::1", 0), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_candidate(c.address, false), c.usable) << c.address.to_string();
        EXPECT_EQ(usable_candidate(c.address, true), c.usable_with_loopback) << c.address.to_string();
    }
}

TEST(CandidateAddress, PathKinds) {
    struct Case {
        SocketAddress address;
        PathKind kind;
    };
    const Case cases[] = {
        {v4("127.0.0.1", 1), PathKind::Loopback},
        {v4("10.1.2.3", 1), PathKind::DirectLocal},
        {v4("172.16.0.1", 1), PathKind::DirectLocal},
        {v4("172.31.0.1", 1), PathKind::DirectLocal},
        {v4("172.32.0.1", 1), PathKind::DirectInternet},
        {v4("172.15.255.255", 1), PathKind::DirectInternet},
        {v4("192.168.1.2", 1), PathKind::DirectLocal},
        {v4("169.254.1.1", 1), PathKind::DirectLocal},
        {v4("100.64.0.1", 1), PathKind::DirectInternet},
        {v4("8.8.8.8", 1), PathKind::DirectInternet},
        {v6("::1", 1), PathKind::Loopback},
        {v6("fd12::1", 1), PathKind::DirectLocal},
        {v6("fc00::1", 1), PathKind::DirectLocal},
        {v6("fe80::1", 1), PathKind::DirectLocal},
        {v6("2001:db8::1", 1), PathKind::DirectIpv6},
        {v6("::ffff:192.168.1.2", 1), PathKind::DirectLocal},
        {v6("::ffff:127.0.0.1", 1), PathKind::Loopback},
        {v6("::ffff:8.8.8.8", 1), PathKind::DirectInternet},
    };
    for (const auto& c : cases) EXPECT_EQ(path_kind_of(c.address), c.kind) << c.address.to_string();
}

TEST(CandidateAddress, CanonicalFormUnmapsOnlyIpv4MappedAddresses) {
    EXPECT_EQ(canonical_address(v6("::ffff:10.1.2.3", 4000)), v4("10.1.2.3", 4000));
    // Without the ffff group this is not a mapped address, even though it is written with an IPv4
    // tail, so it stays IPv6.
    EXPECT_EQ(canonical_address(v6("::10.1.2.3", 4000)), v6("::10.1.2.3", 4000));
    EXPECT_EQ(canonical_address(v4("10.1.2.3", 4000)), v4("10.1.2.3", 4000));
}

TEST(CandidateAddress, ParsesCandidateTexts) {
    struct Case {
        const char* text;
        std::optional<SocketAddress> address;
    };
    // IPv6 needs brackets, since in 2001:db8::1:443 the last group could be a port or part of the
    // address; IPv4 must not have them. A mapped address comes back as IPv4. Ports are plain
    // decimal up to 65535, and port 0 parses here although usable_candidate refuses it. Host names
    // are not accepted.
    const Case cases[] = {
        {"192.168.1.20:5000", v4("192.168.1.20", 5000)},
        {"[2001:db8::1]:443", v6("2001:db8::1", 443)},
        {"[::ffff:10.0.0.1]:7", v4("10.0.0.1", 7)},
        {"[fe80::1%3]:9", SocketAddress::v6(ip::make_address_v6("fe80::1").to_bytes(), 9, 0, 3)},
        {"10.0.0.1:0", v4("10.0.0.1", 0)},
        {"10.0.0.1:65535", v4("10.0.0.1", 65535)},
        {"10.0.0.1:65536", std::nullopt},
        {"10.0.0.1:", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"10.0.0.1:+5", std::nullopt},
        {"10.0.0.1:0x10", std::nullopt},
        {"2001:db8::1:443", std::nullopt},
        {"[10.0.0.1]:5", std::nullopt},
        {"[2001:db8::1:443", std::nullopt},
        {"example.com:3478", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing optionals covers both outcomes: a refused text equals only std::nullopt, and a
    // parsed one must match in address and port.
    for (const auto& c : cases) EXPECT_EQ(parse_candidate_text(c.text), c.address) << c.text;
}

TEST(CandidateAddress, TextsReadBackAsTheAddressesTheyCameFrom) {
    // Ties to_string to the parser: a change to the brackets or the port in one of them has to be
    // made in the other.
    for (const auto& address : {v4("192.0.2.1", 3478), v6("2001:db8::1", 1), v6("fd00::abcd", 65535)}) {
        EXPECT_EQ(parse_candidate_text(address.to_string()), address) << address.to_string();
    }
}

}  // namespace
}  // namespace corvane::link

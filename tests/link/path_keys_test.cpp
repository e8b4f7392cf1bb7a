/*
 * Derives path keys from one 96-byte block for both ends and checks that the two results mirror
 * each other, with the probe ids recomputed independently by a direct HMAC call.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <numeric>

#include "paths/path_keys.hpp"

namespace corvane::link {
namespace {

// The probe id of a key, computed with OpenSSL rather than the code under test.
ProbeId expected_id(std::span<const std::uint8_t> key) {
    // The label is the HMAC message and the path key is the HMAC key; the id is the first four
    // bytes of the 32-byte result.
    const std::string_view label = "corvane probe id";
    unsigned char mac[32];
    unsigned size = sizeof mac;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
         label.size(), mac, &size);
    return {mac[0], mac[1], mac[2], mac[3]};
}

template <std::size_t N>
Bytes bytes_of(std::span<const std::uint8_t, N> view) {
    return Bytes(view.begin(), view.end());
}

TEST(PathKeys, EachEndSendsWithItsOwnKeyAndTheIdsAreSwapped) {
    ByteArray<96> material;
    // Each byte equals its offset, so the slices are 00..1f, 20..3f and 40..5f, and a slice taken
    // from the wrong place fails the comparison.
    std::iota(material.begin(), material.end(), std::uint8_t{0});
    const Bytes key_a(material.begin(), material.begin() + 32);
    const Bytes key_b(material.begin() + 32, material.begin() + 64);
    const Bytes cands(material.begin() + 64, material.end());

    const PathKeys client = derive_path_keys(material, false);
    const PathKeys host = derive_path_keys(material, true);

    EXPECT_EQ(client.own_role, 0);
    EXPECT_EQ(client.peer_role, 1);
    EXPECT_EQ(bytes_of(client.sending_key.view()), key_a);
    EXPECT_EQ(client.sending_id, expected_id(key_a));
    EXPECT_EQ(bytes_of(client.receiving_key.view()), key_b);
    EXPECT_EQ(client.receiving_id, expected_id(key_b));
    EXPECT_EQ(bytes_of(client.cands_key.view()), cands);

    EXPECT_EQ(host.own_role, 1);
    EXPECT_EQ(host.peer_role, 0);
    EXPECT_EQ(host.sending_key, client.receiving_key);
    EXPECT_EQ(host.receiving_key, client.sending_key);
    EXPECT_EQ(host.sending_id, client.receiving_id);
    EXPECT_EQ(host.receiving_id, client.sending_id);
    EXPECT_EQ(host.cands_key, client.cands_key);
    // Were the two ids equal, the swap checks above would pass without any swap.
    EXPECT_NE(client.sending_id, client.receiving_id);
}

}  // namespace
}  // namespace corvane::link

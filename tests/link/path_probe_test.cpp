/*
 * Pins the probe datagram to fixed bytes, then checks which datagrams verify_probe accepts.
 * encode_probe turns a key, an id and a message into 33 bytes; verify_probe takes the receiver's
 * key and id and gives the message back, or nothing on a mismatch. The same fixed probe serves as
 * the expected encoding and as the base for most of the rejected variants.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "paths/path_probe.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::link {
namespace {

using test::from_hex;

// Fills the key with 32 consecutive byte values: 0x20 gives 20..3f, the key behind the fixed MACs
// below.
ByteArray<32> key_from(std::uint8_t first) {
    ByteArray<32> key;
    std::iota(key.begin(), key.end(), first);
    return key;
}

const ProbeId kId{0xA1, 0xB2, 0xC3, 0xD4};

// Magic, id, type, sequence, then HMAC-SHA256(key 20..3f, the 17 bytes before) cut to 16 bytes.
const char* const kProbe1 = "0d515a56 a1b2c3d4 01 0000000000000001 61c6fcfd6ecde6438b5958a4e6e33c49";
const char* const kAnswer = "0d515a56 a1b2c3d4 02 0102030405060708 ad0fb69db8d2edc20b4786d0ac74270e";
// The MAC matches these bytes, so the unknown type alone has to cause the refusal.
const char* const kType3 = "0d515a56 a1b2c3d4 03 0000000000000005 c41386b5210ead2bfb782bb14e2a8c78";

TEST(PathProbe, FixedBytes) {
    const auto key = key_from(0x20);
    const auto probe = encode_probe(key, kId, {ProbeType::Probe, 1});
    EXPECT_EQ(Bytes(probe.begin(), probe.end()), from_hex(kProbe1));
    const auto answer = encode_probe(key, kId, {ProbeType::Answer, 0x0102030405060708});
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), from_hex(kAnswer));
}

TEST(PathProbe, VerifiesOnlyWellFormedDatagramsOfThePeersKeyAndId) {
    const auto key = key_from(0x20);
    const Bytes probe = from_hex(kProbe1);
    // Flips the lowest bit of one byte. The fields start at 0, 4, 8, 9 and 17, so 7 hits the last
    // byte of the id, 16 turns sequence 1 into 0 and 32 hits the last byte of the MAC.
    const auto changed = [&](std::size_t at) {
        Bytes bytes = probe;
        bytes[at] ^= 0x01;
        return bytes;
    };
    // One byte too many has to fail even though the first 33 are valid.
    Bytes longer = probe;
    longer.push_back(0);

    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<ProbeMessage> message;
    };
    const Case cases[] = {
        {"a probe", probe, ProbeMessage{ProbeType::Probe, 1}},
        {"an answer", from_hex(kAnswer), ProbeMessage{ProbeType::Answer, 0x0102030405060708}},
        {"type 3, well MACed", from_hex(kType3), std::nullopt},
        {"32 bytes", Bytes(probe.begin(), probe.end() - 1), std::nullopt},
        {"34 bytes", longer, std::nullopt},
        {"another magic", changed(0), std::nullopt},
        {"another probe id", changed(7), std::nullopt},
        {"another type under the same MAC", changed(8), std::nullopt},
        {"another sequence number", changed(16), std::nullopt},
        {"a broken MAC", changed(32), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_probe(key, kId, c.bytes), c.message) << c.what;
}

TEST(PathProbe, AReflectedProbeDoesNotVerifyAtItsSender) {
    const auto client_sending = key_from(0x00);
    const auto host_sending = key_from(0x40);
    const ProbeId client_id{1, 2, 3, 4};
    const ProbeId host_id{5, 6, 7, 8};
    const auto from_client = encode_probe(client_sending, client_id, {ProbeType::Probe, 9});
    // The host receives with the client's sending key and id...
    EXPECT_TRUE(verify_probe(client_sending, client_id, from_client));
    // ...the client receives with the host's, so its own probe played back fails.
    EXPECT_FALSE(verify_probe(host_sending, host_id, from_client));
}

}  // namespace
}  // namespace corvane::link

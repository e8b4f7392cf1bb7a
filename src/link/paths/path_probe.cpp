/*
 * Writes and checks the fixed-size probe datagrams; encode_probe() and verify_probe() must agree
 * on each offset and on the part the MAC covers.
 */
#include "paths/path_probe.hpp"

#include <algorithm>


#include "corvane/base/big_endian.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/link/derived.hpp"

namespace corvane::link {
namespace {

// Magic 4, id 4, type 1 and sequence 8 make 17 bytes; the 16 MAC bytes after them bring the
// datagram to 33.
constexpr std::size_t kSignedLength = 17;
constexpr std::size_t kMacLength = 16;

Mac probe_mac(std::span<const std::uint8_t, 32> key, ByteView signed_part) { return hmac_sha256(key, {signed_part}); }

}  // namespace

ProbeBytes encode_probe(std::span<const std::uint8_t, 32> sending_key, const ProbeId& sending_id,
                        const ProbeMessage& message) {
    ProbeBytes bytes{};
    std::ranges::copy(kProbeMagic, bytes.begin());
    std::ranges::copy(sending_id, bytes.begin() + 4);
    bytes[8] = static_cast<std::uint8_t>(message.type);
    big_endian::store(bytes.data() + 9, message.sequence);
    // Bytes 0 to 16 must be complete by now, as the MAC covers them all.
    const Mac mac = probe_mac(sending_key, ByteView(bytes).first(kSignedLength));
    std::copy_n(mac.begin(), kMacLength, bytes.begin() + kSignedLength);
    return bytes;
}

std::optional<ProbeMessage> verify_probe(std::span<const std::uint8_t, 32> receiving_key, const ProbeId& receiving_id,
                                         ByteView bytes) {
    // The length check comes first because the reads below use fixed offsets; the magic and id
    // checks then spare an HMAC for datagrams that don't match.
    if (bytes.size() != kProbeLength) return std::nullopt;
    if (!std::ranges::equal(bytes.first(4), kProbeMagic)) return std::nullopt;
    if (!std::ranges::equal(bytes.subspan(4, 4), receiving_id)) return std::nullopt;
    const Mac mac = probe_mac(receiving_key, bytes.first(kSignedLength));
    const auto claimed = bytes.subspan(kSignedLength, kMacLength);
    if (!equal_in_constant_time(ByteView(mac).first(kMacLength), claimed)) return std::nullopt;
    // Checked before the cast, so the result holds only the two named types.
    if (bytes[8] != 1 && bytes[8] != 2) return std::nullopt;
    return ProbeMessage{static_cast<ProbeType>(bytes[8]), big_endian::load_u64(bytes.data() + 9)};
}

}  // namespace corvane::link

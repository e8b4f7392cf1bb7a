/*
 * Derives the link's public names and proofs from keys: room ids, wake tokens and ids, pairing
 * codes, and the MACs for pairing and candidate rounds. Each value hashes its own label first, so
 * the same key gives unrelated results for different uses. Two ends agree only if labels, part
 * order and truncation stay exactly as they are.
 */
#include "corvane/link/derived.hpp"

#include <sodium.h>

#include "common/sha256.hpp"
#include "corvane/base/big_endian.hpp"
#include "corvane/base/sodium.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/identity.hpp"

namespace corvane::link {
namespace {

using namespace std::literals;

constexpr auto kRoomLabel = "corvane room v1"sv;
constexpr auto kWakeTokenLabel = "corvane wake token v1"sv;
constexpr auto kWakeIdLabel = "corvane wake v1"sv;
// The sv suffix keeps the trailing NUL in the view's length, so "corvane pair code v1\0" counts 21
// bytes; a view built from a plain char pointer would stop before it and change the digest.
constexpr auto kPairCodeLabel = "corvane pair code v1\0"sv;
constexpr auto kPairProofLabel = "corvane pair v1\0"sv;
constexpr auto kCandsLabel = "corvane cands v1\0"sv;

}  // namespace

RoomKey room_key(const DeviceId& host) {
    const auto digest = sha256({as_bytes(kRoomLabel), host.bytes()});
    RoomKey key;
    std::ranges::copy(ByteView(digest).first(key.size()), key.begin());
    return key;
}

std::string room_id(const DeviceId& host) { return hex_encode(room_key(host)); }

std::string wake_token(std::span<const std::uint8_t, 32> identity_secret) {
    return hex_encode(sha256({as_bytes(kWakeTokenLabel), identity_secret}));
}

std::expected<std::string, ConnectError> wake_id(std::string_view wake_token) {
    // The token is decoded first, so the digest covers its 32 raw bytes, not the 64 digits.
    const auto token = parse_hex32(wake_token);
    if (!token) return std::unexpected(ConnectError::invalid("a wake token is 64 hex digits"));
    const auto digest = sha256({as_bytes(kWakeIdLabel), *token});
    return hex_encode(ByteView(digest).first(16));
}

std::string pairing_code(const DeviceId& host, const DeviceId& client) {
    const auto digest = sha256({as_bytes(kPairCodeLabel), host.bytes(), client.bytes()});
    const auto number = big_endian::load_u64(digest.data());
    // The first 8 digest bytes, read big-endian, are reduced to six digits and padded with zeros:
    // 1234000042 leaves 42 and gives "000042".
    return fmt::format("{:06}", number % 1'000'000);
}

std::expected<std::string, ConnectError> pairing_code_from_ids(std::string_view host, std::string_view client) {
    const auto host_id = parse_device_id(host);
    if (!host_id) return std::unexpected(host_id.error());
    const auto client_id = parse_device_id(client);
    if (!client_id) return std::unexpected(client_id.error());
    return pairing_code(*host_id, *client_id);
}

std::expected<std::string, ConnectError> device_id_of_secret(ByteView identity_secret) {
    const auto identity = identity_from_secret(identity_secret);
    if (!identity) return std::unexpected(identity.error());
    return identity->device_id().text();
}

Mac pairing_proof(std::span<const std::uint8_t, 16> pairing_secret, const DeviceId& host, const DeviceId& client) {
    // Host comes before client, so swapping the two ids gives another proof, as does any other
    // client.
    return hmac_sha256(pairing_secret, {as_bytes(kPairProofLabel), host.bytes(), client.bytes()});
}

Mac cands_mac(std::span<const std::uint8_t, 32> cands_key, std::uint8_t role, std::uint64_t round,
              std::span<const std::string> candidates) {
    std::string joined;
    // Texts are joined by commas without a trailing one: "a" and "b" become "a,b", and an empty
    // list an empty string.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) joined += ',';
        joined += candidates[i];
    }
    Bytes round_bytes;
    // The round always takes 8 bytes, so with the one-byte role everything ahead of the joined
    // texts has a fixed width.
    big_endian::append_u64(round_bytes, round);
    const std::array<std::uint8_t, 1> role_byte = {role};
    return hmac_sha256(cands_key, {as_bytes(kCandsLabel), role_byte, round_bytes, as_bytes(joined)});
}

Mac hmac_sha256(ByteView key, std::span<const ByteView> parts) {
    ensure_sodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    // Parts are streamed without separators or lengths, so the MAC depends only on their
    // concatenated bytes.
    for (const auto part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    Mac mac;
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The state is derived from the key; sodium_memzero is not optimised away as a plain memset
    // before return could be.
    sodium_memzero(&state, sizeof state);
    return mac;
}

Mac hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

}  // namespace corvane::link

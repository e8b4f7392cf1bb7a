/*
 * Splits the exported key material into a probe key and id for each direction and one shared key
 * for rounds, seen from one end.
 */
#include "paths/path_keys.hpp"

#include <algorithm>

#include "corvane/link/derived.hpp"

namespace corvane::link {

namespace {

ProbeId probe_id_of(std::span<const std::uint8_t, 32> key) {
    const Mac mac = hmac_sha256(key, {as_bytes("corvane probe id")});
    ProbeId id;
    std::copy_n(mac.begin(), id.size(), id.begin());
    return id;
}

}  // namespace

PathKeys derive_path_keys(std::span<const std::uint8_t, kPathKeyMaterialSize> material, bool is_host) {
    const auto key_a = material.subspan<0, 32>();
    const auto key_b = material.subspan<32, 32>();
    PathKeys keys;
    keys.own_role = is_host ? 1 : 0;
    keys.peer_role = is_host ? 0 : 1;
    // The two ends must pass opposite is_host values: the host sends with key B and the client
    // receives with it, so each sending pair matches the other end's receiving pair.
    keys.sending_key = Secret<32>(is_host ? key_b : key_a);
    keys.receiving_key = Secret<32>(is_host ? key_a : key_b);
    keys.sending_id = probe_id_of(keys.sending_key.view());
    keys.receiving_id = probe_id_of(keys.receiving_key.view());
    keys.cands_key = Secret<32>(material.subspan<64, 32>());
    return keys;
}

}  // namespace corvane::link

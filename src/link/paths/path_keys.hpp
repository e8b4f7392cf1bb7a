#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/base/secret.hpp"
#include "corvane/link/bytes.hpp"

namespace corvane::link {

// The exporter label of the session's path keys; 96 bytes are exported with no context.
inline constexpr std::string_view kPathKeysLabel = "EXPORTER-corvane paths v1";
inline constexpr std::size_t kPathKeyMaterialSize = 96;

using ProbeId = ByteArray<4>;

// The keys of a session's path probes and candidate rounds, from one end's point of view. Both
// ends derive them from their shared TLS state, so nobody else can forge a probe or a round.
struct PathKeys {
    std::uint8_t own_role = 0;   // 1 for the host, 0 for the client
    std::uint8_t peer_role = 0;  // the other value
    Secret<32> sending_key;      // MACs this end's probes and answers
    ProbeId sending_id{};        // carried in them
    Secret<32> receiving_key;    // MACs the peer's
    ProbeId receiving_id{};      // carried in the peer's: the id the mux routes them by
    Secret<32> cands_key;        // MACs candidate rounds both ways
};

// The path keys of 96 exported bytes: key A (bytes 0 to 31) is the client's sending key, key B
// (32 to 63) the host's, the cands key follows; a key's probe id is the first 4 bytes of
// HMAC-SHA256(key, "corvane probe id").
PathKeys derive_path_keys(std::span<const std::uint8_t, kPathKeyMaterialSize> material, bool is_host);

}  // namespace corvane::link

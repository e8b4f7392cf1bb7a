/*
 * Makes and checks the MACed candidate rounds; both directions compute the MAC with cands_mac over
 * the same role, round and list, so any change to one of them makes the check fail.
 */
#include "identity/cands_round.hpp"

#include "corvane/base/secret.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/hex.hpp"

namespace corvane::link {

Cands make_cands(std::span<const std::uint8_t, 32> cands_key, std::uint8_t role, std::uint64_t round,
                 std::vector<std::string> texts) {
    // Must come before the return, which moves the texts away.
    const Mac mac = cands_mac(cands_key, role, round, texts);
    return Cands{.round = round, .list = std::move(texts), .mac = hex_encode(mac)};
}

std::optional<VerifiedCands> verify_cands(std::span<const std::uint8_t, 32> cands_key, std::uint8_t role,
                                          const Signal& signal) {
    const auto* cands = std::get_if<Cands>(&signal);
    if (cands == nullptr) return std::nullopt;
    const auto claimed = parse_hex32(cands->mac);
    if (!claimed) return std::nullopt;
    // Refused before any hashing: 12 texts pass, 13 do not.
    if (cands->list.size() > kMaxCandidates) return std::nullopt;
    // The role is the caller's, not read from the signal.
    const Mac expected = cands_mac(cands_key, role, cands->round, cands->list);
    if (!equal_in_constant_time(expected, *claimed)) return std::nullopt;
    return VerifiedCands{.round = cands->round, .list = cands->list};
}

}  // namespace corvane::link

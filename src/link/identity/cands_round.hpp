#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/link/signal.hpp"

// Candidate rounds: each end tells the other, through the signalling service, the addresses its
// socket may be reached at. A round is numbered and MACed with the session's cands key and the
// sender's role byte, so the service can neither forge nor replay one, nor reflect a round back
// to the end that made it.
namespace corvane::link {

// An endpoint publishes at most this many candidates, and a round carries at most this many.
inline constexpr std::size_t kMaxCandidates = 12;

// The Cands signal of round `round` with the candidate texts and their MAC as 64 lower-case hex
// digits.
Cands make_cands(std::span<const std::uint8_t, 32> cands_key, std::uint8_t role, std::uint64_t round,
                 std::vector<std::string> texts);

struct VerifiedCands {
    std::uint64_t round = 0;
    std::vector<std::string> list;

    friend bool operator==(const VerifiedCands&, const VerifiedCands&) = default;
};

// The round and texts of a Cands signal MACed by the end with role byte `role`; none for any other
// signal, a "mac" that is not 64 hex digits, more than 12 texts or a MAC that does not match.
std::optional<VerifiedCands> verify_cands(std::span<const std::uint8_t, 32> cands_key, std::uint8_t role,
                                          const Signal& signal);

}  // namespace corvane::link

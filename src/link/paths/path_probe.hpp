#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/link/bytes.hpp"
#include "paths/path_keys.hpp"

// Path probes and answers: 33-byte datagrams between the two muxes of a session that show a
// direct path works. Magic (4 bytes), the sender's probe id (4), type (1), sequence number (8,
// big-endian), then the first 16 bytes of HMAC-SHA256 with the sender's sending key over the 17
// bytes before. Each direction has its own key and id, so a probe reflected back to its sender
// does not verify there.
namespace corvane::link {

inline constexpr std::size_t kProbeLength = 33;
inline constexpr std::array<std::uint8_t, 4> kProbeMagic{0x0D, 0x51, 0x5A, 0x56};

// A datagram of the probe's length that starts with the magic: the Mux hands it to the prober of
// the peer whose probe id follows, never to QUIC.
inline bool looks_like_probe(ByteView bytes) {
    return bytes.size() == kProbeLength && std::equal(kProbeMagic.begin(), kProbeMagic.end(), bytes.begin());
}

enum class ProbeType : std::uint8_t { Probe = 1, Answer = 2 };

struct ProbeMessage {
    ProbeType type = ProbeType::Probe;
    std::uint64_t sequence = 0;

    friend bool operator==(const ProbeMessage&, const ProbeMessage&) = default;
};

using ProbeBytes = ByteArray<kProbeLength>;

ProbeBytes encode_probe(std::span<const std::uint8_t, 32> sending_key, const ProbeId& sending_id,
                        const ProbeMessage& message);

// The probe or answer in `bytes` when it is exactly 33 bytes with the magic, the peer's probe id
// (this end's receiving id), a MAC made with the receiving key and a known type; none otherwise.
std::optional<ProbeMessage> verify_probe(std::span<const std::uint8_t, 32> receiving_key, const ProbeId& receiving_id,
                                         ByteView bytes);

}  // namespace corvane::link

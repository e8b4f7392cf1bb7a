#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/link/bytes.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/signal.hpp"

// The signed hello, welcome and reject with which a client and a host prove who they are to each
// other before any QUIC packet flows. Each signature covers a binary transcript that starts with a
// label of its own kind and holds the host's room key, both device keys and the hello's nonce, so
// an answer cannot be replayed to another hello, room, client or kind of answer.
namespace corvane::link {

using Nonce = ByteArray<16>;
using PairingProof = ByteArray<32>;

// The answer labels, each with its trailing NUL byte, which is part of the signed bytes.
inline constexpr std::string_view kWelcomeLabel{"corvane welcome v1\0", 19};
inline constexpr std::string_view kRejectLabel{"corvane reject v1\0", 18};

// The bytes a hello signs. `name` is at most 64 bytes (callers clip or refuse longer ones).
Bytes hello_transcript(const DeviceId& host, const DeviceId& client, std::string_view name, const Nonce& nonce,
                       std::uint64_t ts, const std::optional<PairingProof>& proof, bool resume);

// The bytes a welcome (kWelcomeLabel, the host's name) or a reject (kRejectLabel, the reason
// word) signs. `text` is at most 65535 bytes.
Bytes answer_transcript(std::string_view label, const DeviceId& host, const DeviceId& client, const Nonce& nonce,
                        std::string_view text);

// The client's signed hello: the name clipped to 64 bytes on a character boundary, that name both
// signed and sent, hex in lower case. `ts` is the wall clock in Unix milliseconds; `proof` only
// when the client pairs and does not resume.
Hello sign_hello(const Identity& client, const DeviceId& host, std::string_view name, const Nonce& nonce,
                 std::uint64_t ts, const std::optional<PairingProof>& proof, bool resume);

// The host's signed welcome of a hello, the name clipped as in the hello.
Welcome sign_welcome(const Identity& host, const DeviceId& client, std::string_view name, const Nonce& nonce);

// The host's signed refusal of a hello with a reason word (sent unchanged).
Reject sign_reject(const Identity& host, const DeviceId& client, std::string_view reason, const Nonce& nonce);

// The client's verdict on one Signal that arrived while it waited for the host's answer.
struct HostAnswer {
    enum class Kind : std::uint8_t { Welcome, Reject, Invalid };

    Kind kind = Kind::Invalid;
    // Welcome: the host's name as received (clean it before showing it); Reject: the reason word.
    std::string text;

    friend bool operator==(const HostAnswer&, const HostAnswer&) = default;
};

// Whether `answer` is a well-formed welcome or reject of this very hello, signed by the dialled
// host; Invalid for anything else, which the client skips.
HostAnswer verify_host_answer(const DeviceId& host, const DeviceId& client, const Nonce& nonce, const Signal& answer);

}  // namespace corvane::link

/*
 * Turns a received hello into a CheckedHello: decodes its hex fields, rebuilds the signed
 * transcript from them for this host and verifies the signature, then compares the time stamp with
 * the given clock. It keeps no state, and the first failing step decides the result.
 */
#include "host/hello_check.hpp"

#include "corvane/link/device_name.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/identity.hpp"

namespace corvane::link {
std::string_view hello_problem_name(HelloProblem problem) {
    switch (problem) {
        case HelloProblem::Malformed: return "Malformed";
        case HelloProblem::BadSignature: return "BadSignature";
        case HelloProblem::Stale: return "Stale";
    }
    return {};
}

std::expected<CheckedHello, HelloProblem> check_hello(const Hello& hello, const DeviceId& host,
                                                      std::uint64_t now_unix_ms) {
    const auto malformed = std::unexpected(HelloProblem::Malformed);
    if (hello.v != 1 || hello.name.size() > kMaxNameBytes) return malformed;
    const auto key = parse_hex32(hello.id);
    if (!key) return malformed;
    const auto nonce = parse_hex16(hello.nonce);
    if (!nonce) return malformed;
    std::optional<PairingProof> proof;
    if (hello.pair) {
        proof = parse_hex32(*hello.pair);
        if (!proof) return malformed;
    }
    const auto signature = parse_hex64(hello.sig);
    if (!signature) return malformed;

    const DeviceId client(*key);
    const auto transcript = hello_transcript(host, client, hello.name, *nonce, hello.ts, proof, hello.resume);
    if (!verify_signature(client, transcript, *signature)) return std::unexpected(HelloProblem::BadSignature);

    // The smaller value is taken from the larger because the unsigned difference would wrap
    // otherwise: a stamp 5 ms ahead gives 5, not a number near 2^64. A distance of exactly 120,000
    // still passes.
    const auto distance = hello.ts > now_unix_ms ? hello.ts - now_unix_ms : now_unix_ms - hello.ts;
    if (distance > kHelloClockWindowMs) return std::unexpected(HelloProblem::Stale);

    return CheckedHello{client, hello.name, *nonce, proof, hello.resume};
}

}  // namespace corvane::link

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/link/device_id.hpp"
#include "corvane/link/signal.hpp"
#include "identity/signed_hello.hpp"

// The host's first look at a hello: its form, its signature and its clock. Everything here is
// decided from the hello alone, before the host's state is locked, because the signature check is
// the costliest step of a hello.
namespace corvane::link {

// Why a hello is ignored (the sender is kicked) before the host's state is looked at.
enum class HelloProblem : std::uint8_t { Malformed, BadSignature, Stale };

// "Malformed", "BadSignature" or "Stale", as the host logs it.
std::string_view hello_problem_name(HelloProblem problem);

// How far a hello's time stamp may be from the host's wall clock, either way.
inline constexpr std::uint64_t kHelloClockWindowMs = 120'000;

// A hello whose form, signature and time stamp passed, with its hex fields decoded.
struct CheckedHello {
    DeviceId key;
    // As sent and signed, at most 64 bytes; not yet cleaned.
    std::string name;
    Nonce nonce{};
    std::optional<PairingProof> proof;
    bool resume = false;
};

// Checks, in this order, the first failure deciding: Malformed (version not 1, a name over 64
// bytes, an id that is not 64 hex digits, a nonce that is not 32, a proof that is not 64, a
// signature that is not 128); BadSignature (the signature by the hello's own key over its
// transcript for this host does not verify); Stale (the time stamp is more than 120,000 ms from
// `now_unix_ms`).
std::expected<CheckedHello, HelloProblem> check_hello(const Hello& hello, const DeviceId& host,
                                                      std::uint64_t now_unix_ms);

}  // namespace corvane::link

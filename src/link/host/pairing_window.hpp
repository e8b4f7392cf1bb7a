#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/base/secret.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/hex.hpp"
#include "identity/signed_hello.hpp"

namespace corvane::link {

// A device that presented a valid pairing proof and waits for a person's answer.
struct PendingPairing {
    DeviceId key;
    std::string name;  // cleaned
    Nonce nonce{};     // of the hello that asked; the answer echoes it
    PeerId peer{};     // the joiner that asked
};

// The one pairing window a host may have open. Its secret is wiped when the window goes.
struct PairingWindow {
    Secret<16> secret;
    std::chrono::steady_clock::time_point deadline;
    // Tells this window's deadline apart from an older window's that has not fired yet.
    std::uint64_t generation = 0;
    // The first device whose proof was accepted; no other device may pair through this window.
    std::optional<DeviceId> claimed_by;
    std::optional<PendingPairing> pending;
};

}  // namespace corvane::link

#pragma once

#include <cstddef>
#include <expected>

#include "corvane/base/secret.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/device_id.hpp"

namespace corvane::link {

using Signature = ByteArray<64>;

// This device's Ed25519 identity: the 32-byte seed that is stored, the key pair made from it,
// and its public key, the DeviceId. Immutable; copies may be used from any task.
class Identity {
public:
    const DeviceId& device_id() const { return device_id_; }
    // The seed, for the identity file and the wake token; never log or show it.
    std::span<const std::uint8_t, 32> secret() const { return secret_.view(); }

    // An RFC 8032 Ed25519 signature by this identity.
    Signature sign(ByteView message) const;

private:
    friend std::expected<Identity, ConnectError> identity_from_secret(ByteView secret);
    Identity() = default;

    Secret<32> secret_;
    Secret<64> signing_key_;  // the seed followed by the public key, as the signing primitive wants it
    DeviceId device_id_;
};

// An identity from its stored seed, which must be exactly 32 bytes; otherwise Invalid "an
// identity secret is 32 bytes". The caller's bytes are left to the caller to wipe.
std::expected<Identity, ConnectError> identity_from_secret(ByteView secret);

// A new identity from 32 bytes of the system random source.
Identity generate_identity();

// Whether `signature` is key's Ed25519 signature of `message`.
bool verify_signature(const DeviceId& key, ByteView message, const Signature& signature);

}  // namespace corvane::link

/*
 * Makes Ed25519 identities from a 32-byte secret, and signs and verifies through libsodium.
 * identity_from_secret derives the key pair and the device id from the secret, generate_identity
 * feeds it random bytes, and verify_signature needs only the device id, which holds the public key
 * itself.
 */
#include "corvane/link/identity.hpp"

#include <sodium.h>

#include "common/random.hpp"
#include "corvane/base/sodium.hpp"

namespace corvane::link {

// libsodium writes through raw pointers, so the fixed array sizes used below rest on these values.
static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32 &&
              crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

Signature Identity::sign(ByteView message) const {
    Signature signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), signing_key_.data());
    return signature;
}

std::expected<Identity, ConnectError> identity_from_secret(ByteView secret) {
    if (secret.size() != 32) return std::unexpected(ConnectError::invalid("an identity secret is 32 bytes"));
    ensure_sodium();
    Identity identity;
    std::ranges::copy(secret, identity.secret_.writable().begin());
    ByteArray<32> public_key;
    crypto_sign_seed_keypair(public_key.data(), identity.signing_key_.writable().data(), identity.secret_.data());
    identity.device_id_ = DeviceId(public_key);
    return identity;
}

Identity generate_identity() {
    Secret<32> seed;
    fill_random(seed.writable());
    // Dereferenced without a test: a wrong length is the only failure, and the seed is 32 bytes.
    return *identity_from_secret(seed.view());
}

bool verify_signature(const DeviceId& key, ByteView message, const Signature& signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes().data()) == 0;
}

}  // namespace corvane::link

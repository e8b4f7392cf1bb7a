/*
 * Feeds the parts to libsodium's SHA-256 one after another, so callers need not join them in a
 * buffer; where one part ends does not affect the digest.
 */
#include "common/sha256.hpp"

#include <sodium.h>

#include "corvane/base/sodium.hpp"

namespace corvane::link {

ByteArray<32> sha256(std::initializer_list<ByteView> parts) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (const auto part : parts) crypto_hash_sha256_update(&state, part.data(), part.size());
    ByteArray<32> digest;
    crypto_hash_sha256_final(&state, digest.data());
    sodium_memzero(&state, sizeof state);  // the wake token hashes the identity secret
    return digest;
}

}  // namespace corvane::link

/*
 * Clears and compares secret bytes through libsodium, handling empty buffers here so that their
 * possibly null pointers don't reach it.
 */
#include "corvane/base/secret.hpp"

#include <sodium.h>

namespace corvane {

void wipe_secret(void* data, std::size_t size) {
    if (size != 0) sodium_memzero(data, size);
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace corvane

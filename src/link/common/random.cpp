#include "common/random.hpp"

#include <array>

#include <sodium.h>

#include "corvane/base/big_endian.hpp"
#include "corvane/base/sodium.hpp"

namespace corvane::link {

void fill_random(std::span<std::uint8_t> out) {
    // An empty span may carry no pointer at all, which the library must not be handed.
    if (out.empty()) return;
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> bytes;
    fill_random(bytes);
    return big_endian::load_u64(bytes.data());
}

Bytes random_bytes(std::size_t count) {
    Bytes bytes(count);
    fill_random(bytes);
    return bytes;
}

}  // namespace corvane::link

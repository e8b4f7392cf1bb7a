#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/link/bytes.hpp"

namespace corvane::link {

// Bytes from the system random source. A source that fails stops the process with "the system
// random generator works": nothing here can go on safely without randomness.
Bytes random_bytes(std::size_t count);
void fill_random(std::span<std::uint8_t> out);
// 8 random bytes read as a big-endian number.
std::uint64_t random_u64();

}  // namespace corvane::link

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::link {

// FNV-1a over a fixed-size byte array: the hash of the random ids (probe ids, STUN transaction
// ids) that the link's tables are keyed by.
struct ByteArrayHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const {
        std::size_t hash = 0xcbf29ce484222325;
        for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3;
        return hash;
    }
};

}  // namespace corvane::link

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sodium.h>

#include "corvane/link/bytes.hpp"

namespace corvane::link {

// Fixed-size secret bytes (identity seeds, signing keys, pairing secrets, PKCS#8 keys) that are
// overwritten with zeros when they go away, so no copy outlives its use in freed memory.
template <std::size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> bytes) { std::ranges::copy(bytes, bytes_.begin()); }
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { sodium_memzero(bytes_.data(), bytes_.size()); }

    std::span<const std::uint8_t, N> view() const { return bytes_; }
    std::span<std::uint8_t, N> writable() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

    // Constant time, so comparing a guess with a secret tells nothing about where they differ.
    friend bool operator==(const Secret& a, const Secret& b) {
        return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
    }

private:
    ByteArray<N> bytes_;
};

}  // namespace corvane::link

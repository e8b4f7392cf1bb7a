#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <sodium.h>

#include "corvane/link/bytes.hpp"

namespace corvane::link {

// Secret bytes of a length that is only checked later (an identity secret handed in by a caller,
// a pairing secret read from a link), overwritten with zeros over their whole allocation when
// they go away or are replaced.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes other) noexcept {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.capacity()); }

    ByteView view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    Bytes bytes_;
};

}  // namespace corvane::link

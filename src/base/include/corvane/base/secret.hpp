#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Secrets (identity seeds and keys, pairing secrets, sealing keys, the host's Authorization
// value) live in these types, which overwrite their memory with zeros when they go away or are
// replaced, so no copy outlives its use in freed memory. The wiping is libsodium's, which the
// compiler cannot leave out.
namespace corvane {

// Overwrites the bytes with zeros.
void wipe_secret(void* data, std::size_t size);

// Whether two byte runs of the same length are equal, in time that does not depend on where they
// differ, so comparing a guess with a secret tells nothing about the secret.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fixed-size secret bytes, zero until written.
template <std::size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> bytes) { std::ranges::copy(bytes, bytes_.begin()); }
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe_secret(bytes_.data(), bytes_.size()); }

    std::span<const std::uint8_t, N> view() const { return bytes_; }
    std::span<std::uint8_t, N> writable() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

    friend bool operator==(const Secret& a, const Secret& b) { return equal_in_constant_time(a.bytes_, b.bytes_); }

private:
    std::array<std::uint8_t, N> bytes_;
};

// Secret bytes of a length known only at run time (an identity secret handed in by a caller or
// read from its file, a pairing secret read from a link), wiped over their whole allocation.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    // `size` zero bytes, to be written through `writable`.
    static SecretBytes zeroed(std::size_t size) {
        SecretBytes secret;
        secret.bytes_.resize(size);
        return secret;
    }
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes other) noexcept {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~SecretBytes() { wipe_secret(bytes_.data(), bytes_.capacity()); }

    std::span<const std::uint8_t> view() const { return bytes_; }
    std::span<std::uint8_t> writable() { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Secret text (a pairing link's secret as it is decoded, an Authorization header value), wiped
// over its whole buffer. Text appended through `text()` must fit the room reserved for it, or the
// buffer it outgrows is freed unwiped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }

    std::string& text() { return text_; }
    const std::string& text() const { return text_; }
    // Replaces the text, wiping the one it held.
    void assign(std::string&& text) {
        wipe();
        text_ = std::move(text);
    }

private:
    void wipe() { wipe_secret(text_.data(), text_.capacity()); }
    std::string text_;
};

}  // namespace corvane

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

// Big-endian (network order) loads and stores of unsigned integers, shared by every binary form
// of the system: datagrams, video frames, control frame lengths, probes, STUN, certificates.
// Loads and stores take a pointer whose bytes the caller has already checked to be there.
namespace corvane::big_endian {

template <class T>
    requires std::is_unsigned_v<T>
constexpr T load(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | bytes[i]);
    return value;
}

template <class T>
    requires std::is_unsigned_v<T>
constexpr void store(std::uint8_t* bytes, T value) {
    for (std::size_t i = sizeof(T); i-- > 0; value = static_cast<T>(value >> 8)) {
        bytes[i] = static_cast<std::uint8_t>(value);
    }
}

template <class T>
    requires std::is_unsigned_v<T>
void append(std::vector<std::uint8_t>& out, T value) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    store(out.data() + at, value);
}

constexpr std::uint16_t load_u16(const std::uint8_t* bytes) { return load<std::uint16_t>(bytes); }
constexpr std::uint32_t load_u32(const std::uint8_t* bytes) { return load<std::uint32_t>(bytes); }
constexpr std::uint64_t load_u64(const std::uint8_t* bytes) { return load<std::uint64_t>(bytes); }

// The appends name the width the format gives, so a field's type cannot change it unseen.
inline void append_u8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }
inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) { append(out, value); }
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { append(out, value); }
inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) { append(out, value); }

// A number written in as many bytes as it has (at most 8), as DER lengths are.
constexpr std::uint64_t load_uint(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const auto byte : bytes) value = value << 8 | byte;
    return value;
}

// The low `count` bytes of the number (at most 8), first byte first.
inline void append_uint(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace corvane::big_endian

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"

// The signature file that travels with a build handed to the service, the update key that
// checks it, and the hashing of a program file. Pure functions over bytes, apart from the
// hashing, which reads an open file.
//
// A signature file is at most 4096 bytes of text in four lines (each ending in LF or CRLF, the
// last line end optional):
//
//   corvane-update-v1
//   seq <plain decimal, above the last number installed on the PC>
//   sha256 <64 lower-case hex digits of the program file>
//   sig <Ed25519 signature over the signed text, 64 bytes in standard base64>
//
// The signed text is "corvane-update-v1\n<seq>\n<sha256>" (no final line feed): the signature
// covers the number and the program, not the file's layout.
namespace corvane::update {

using UpdateKey = std::array<std::uint8_t, 32>;

struct SignedUpdate {
    std::uint64_t seq = 0;
    std::string sha256{};
    std::array<std::uint8_t, 64> sig{};

    friend bool operator==(const SignedUpdate&, const SignedUpdate&) = default;
};

inline constexpr std::uint64_t kMostSignatureBytes = 4096;
inline constexpr std::uint64_t kMostProgramBytes = 268435456;  // 256 MiB: no program is near it

// Why an update was refused, shared by every step of the path.
struct UpdateError {
    enum class Kind { Malformed, Signature, Old, Hash, TooLarge, Io };

    Kind kind = Kind::Malformed;
    std::string text{};         // Malformed and Io
    std::uint64_t seq = 0;      // Old
    std::uint64_t last = 0;     // Old
    std::uint64_t most = 0;     // TooLarge

    static UpdateError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
    static UpdateError signature() { return {Kind::Signature}; }
    static UpdateError old(std::uint64_t seq, std::uint64_t last) { return {Kind::Old, {}, seq, last}; }
    static UpdateError hash() { return {Kind::Hash}; }
    static UpdateError too_large(std::uint64_t most) { return {Kind::TooLarge, {}, 0, 0, most}; }
    static UpdateError io(std::string text) { return {Kind::Io, std::move(text)}; }

    // The text people see.
    std::string message() const;
    // The variant's name with its fields: `Old { seq: 3, last: 5 }`, `Malformed("...")`.
    std::string debug_text() const;
    // As the program's general error, with the text as its message.
    Error to_error() const { return Error(message()); }

    friend bool operator==(const UpdateError&, const UpdateError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const UpdateError& error) { return out << error.debug_text(); }
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// Reads a signature file without testing its signature.
UpdateResult<SignedUpdate> parse_signature_file(std::span<const std::uint8_t> bytes);

// Reads the file, tests its signature with the key, then its number against `last`: a forged
// file reports Signature even when its number is old too.
UpdateResult<SignedUpdate> verify_signature_file(const UpdateKey& key, std::span<const std::uint8_t> bytes,
                                                 std::uint64_t last);

// The bytes the signature covers.
std::string signed_text(std::uint64_t seq, std::string_view sha256);

// The text without white space (in the Unicode sense, line ends included) at either end.
std::string_view trim_key_text(std::string_view text);

// The key from its text: white space around it dropped, then 32 bytes in canonical base64.
UpdateResult<UpdateKey> parse_update_key(std::string_view text);

// The rest of an opened signature file, read to at most one byte more than a signature file may
// have, so that a larger one is refused as too large without being read further.
Result<std::string> read_signature_bytes(platform::OpenFile& file);

// The SHA-256 of the rest of the file, as lower-case hex; Io or TooLarge (more than 256 MiB).
UpdateResult<std::string> file_sha256(platform::OpenFile& file);

// The same reading with each piece also written whole to `copy`, so that what was hashed is
// exactly what was copied.
UpdateResult<std::string> copy_and_hash(platform::OpenFile& from, platform::OpenFile& copy);
// The same without the size limit, for this PC's own programs (kept aside, put back): the limit
// bounds what arrives from elsewhere, and putting the earlier program back must never fail on it.
UpdateResult<std::string> copy_local_and_hash(platform::OpenFile& from, platform::OpenFile& copy);

// Each byte as two lower-case hex digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Text as the bytes it is made of.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The SHA-256 of the bytes as lower-case hex.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvane::update

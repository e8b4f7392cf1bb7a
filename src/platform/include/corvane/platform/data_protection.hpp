#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/base/secret.hpp"

// Keeping secrets in files that only their owner can turn back into the secret. Windows data
// protection (CryptProtectData) binds them to the user or to the machine. On Linux the secret is
// sealed with libsodium's secretbox under a key of the scope, kept in a file only that scope can
// read: the user's key in <LocalAppData>/Corvane/keys/user.key (mode 0600, folder 0700, both the
// user's), the machine's in <ProgramData>/Corvane/keys/machine.key (root's, 0600, folder 0700).
// The key is made on first use.
//
// The sealed form: "CVDP", the format version (1), the scope (0 user, 1 machine), a 24-byte
// nonce, then the secretbox of the bytes (16-byte tag first).
namespace corvane::platform {

enum class ProtectionScope : std::uint8_t { User = 0, Machine = 1 };

// The protected form of the bytes, for the user or for the machine. Fails with what failed
// ("Windows data protection failed"; on Linux "data protection with this user's key failed" or
// "... the machine's key ...") over the reason (no key can be had or made for the scope).
Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> bytes, ProtectionScope scope);

// The bytes back from their protected form, which must have been made for `scope` (and, for the
// user scope, by this user). Fails as `protect_data` does, over the reason: not a
// protected form, one of a newer format or of the other scope, or one made under another key
// (another user's or machine's) or damaged.
Result<SecretBytes> unprotect_data(std::span<const std::uint8_t> protected_bytes, ProtectionScope scope);

}  // namespace corvane::platform

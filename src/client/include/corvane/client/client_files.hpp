#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/client/platform_error.hpp"

namespace corvane::client {

// Reads the device's identity secret from "identity.bin" in a folder, or makes a new identity
// and stores it there (the host's state code does this; the window is handed it).
using IdentityLoader = std::function<Result<SecretBytes>(const std::filesystem::path& folder)>;

// The one door to the client folder (identity.bin, hosts.json, put-away.json): the identity
// secret, whole files read, written through a ".tmp" file that then replaces the file, and a
// damaged file set aside. Files are written for their owner only: hosts.json holds wake tokens.
// Used on the window's thread.
class ClientFiles {
public:
    // The folder is the user's private client folder; it exists already. Without a loader the
    // identity is not available.
    explicit ClientFiles(std::filesystem::path folder, IdentityLoader identity_loader = {});

    const std::filesystem::path& folder() const { return folder_; }

    // The 32-byte identity secret of "identity.bin", made and stored when there is none.
    std::expected<Secret<32>, PlatformError> load_identity_secret() const;

    // The whole file, or none for any failure (missing, no access), without a message.
    std::optional<std::string> read_file(std::string_view name) const;

    // The whole file, none when there is no such file, or why it could not be read (no access,
    // not a file): "could not read {name}: {reason}".
    std::expected<std::optional<std::string>, PlatformError> read_file_if_present(std::string_view name) const;

    // Writes "{name}.tmp", then renames it over the file; a failure leaves the old file in place
    // and gives "could not write {name}: {reason}".
    std::expected<void, PlatformError> write_file(std::string_view name, std::string_view bytes) const;

    // Renames the file to "{name}.unreadable", replacing an older one; a failure gives "could not
    // set {name} aside: {reason}".
    std::expected<void, PlatformError> set_aside(std::string_view name) const;

private:
    std::filesystem::path folder_;
    IdentityLoader identity_loader_;
};

}  // namespace corvane::client

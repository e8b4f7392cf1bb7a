#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/client/platform_error.hpp"

namespace corvane::client {

// The one door to the client folder (hosts.json, put-away.json): whole files read, written
// through a ".tmp" file that then replaces the file, and a damaged file set aside. Files are
// written for their owner only: hosts.json holds wake tokens. Used on the window's thread.
class ClientFiles {
public:
    // The folder is the user's private client folder; it exists already.
    explicit ClientFiles(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // The whole file, or none for any failure (missing, no access), without a message.
    std::optional<std::string> read_file(std::string_view name) const;

    // Writes "{name}.tmp", then renames it over the file; a failure leaves the old file in place
    // and gives "could not write {name}: {reason}".
    std::expected<void, PlatformError> write_file(std::string_view name, std::string_view bytes) const;

    // Renames the file to "{name}.unreadable", replacing an older one; a failure gives "could not
    // set {name} aside: {reason}".
    std::expected<void, PlatformError> set_aside(std::string_view name) const;

private:
    std::filesystem::path folder_;
};

}  // namespace corvane::client

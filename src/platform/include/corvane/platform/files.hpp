#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// Whole small files (state files, keys), written so that a crash or a second writer never
// leaves a half-written file under the file's own name.
namespace corvane::platform {

// The whole file, or none when it does not exist. Other failures are errors.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Writes the bytes to `temporary` (made anew: whatever had that name goes first, and nothing
// there is opened or followed; given `mode` before a byte is written: its owner's only unless
// asked, so that the file it becomes has its mode the moment it appears), flushes them to the
// disk, renames it over `path` and flushes the folder: after a crash the file holds the old bytes
// or the new ones. A failure leaves `path` as it was.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view bytes,
                    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

enum class Creation { Created, Existed };

// Makes the file with the bytes, for its owner only, unless something already has that name:
// the bytes go to a temporary file of a unique name in the same folder, are flushed to the
// disk, and the file is linked in only where nothing is, so two makers never replace each
// other's file and a crash never leaves a part of one.
Result<Creation> create_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace corvane::platform

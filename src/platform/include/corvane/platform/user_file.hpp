#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane/base/error.hpp"

// A small file the system writes for one user of the PC (an answer to that user's request): only
// that user, and the system, may read it.
namespace corvane::platform {

// Writes the bytes as `replace_file` does (to `temporary`, flushed, renamed over `path`, the
// folder flushed), with the temporary file that user's and readable and writable by its owner
// alone before a byte is written (Linux: owner `user`, mode 0600), so that the file is that user's
// the moment it appears. A failure leaves `path` as it was, and no temporary file behind.
Status replace_file_for_user(const std::filesystem::path& path, const std::filesystem::path& temporary,
                             std::string_view bytes, std::uint32_t user);

}  // namespace corvane::platform

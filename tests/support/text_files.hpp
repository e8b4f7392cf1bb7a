#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::test {

// The whole file as it is on disk, byte for byte; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Replaces the file's text at once (a rename over it), as another process's save would: a reader
// sees the old text or the new, never half of it.
void replace_text(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane::test

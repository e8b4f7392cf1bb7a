#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvane::test {

// The whole file as it is on disk, byte for byte; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Replaces the file's text at once (a rename over it), as another process's save would: a reader
// sees the old text or the new, never half of it.
void replace_text(const std::filesystem::path& path, std::string_view text);

// Every file and folder under the folder, by its path relative to it, with each file's bytes
// ("(folder)" for a folder), but those `left_out` names: a tree to compare before and after.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder,
                                               const std::function<bool(const std::string&)>& left_out = {});

}  // namespace corvane::test

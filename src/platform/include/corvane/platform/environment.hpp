#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::platform {

// An environment variable's value when it is set and is text (valid UTF-8); a value that is
// not text counts as unset.
std::optional<std::string> environment_text(std::string_view name);

// An environment variable's value as a path when it is set and not empty, whatever its bytes.
std::optional<std::filesystem::path> environment_path(std::string_view name);

// Sets each entry (NAME=value) in this process's own environment and removes each variable
// named in `removed`. Only while no other thread of the process reads its environment: before
// the runtime's threads start.
void change_own_environment(std::span<const std::string> entries, std::span<const std::string> removed);

}  // namespace corvane::platform

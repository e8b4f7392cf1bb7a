#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// An environment variable's value when it is set and is text (valid UTF-8); a value that is
// not text counts as unset.
std::optional<std::string> environment_text(std::string_view name);

// An environment variable's value as a path when it is set and not empty, whatever its bytes.
std::optional<std::filesystem::path> environment_path(std::string_view name);

}  // namespace corvane::platform

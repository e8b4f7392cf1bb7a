#pragma once

#include <filesystem>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// The full path of the running program's own file.
Result<std::filesystem::path> own_program_path();

}  // namespace corvane::platform

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::host {

// The program file's fingerprint: "{size}-{last-write time in nanoseconds since 1970}", which a
// host reports as its `program` and a tray compares with its own to see that its file was
// replaced. Empty when no path is given, the file's facts cannot be read or it was written
// before 1970.
std::string program_stamp(const std::optional<std::filesystem::path>& program);

}  // namespace corvane::host

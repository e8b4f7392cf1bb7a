#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// Writes all the bytes to standard error in one go. A process without a standard error (no
// console, a closed descriptor) counts the bytes as written.
Status write_standard_error(std::string_view bytes);

// A file opened for appending, shared with other readers and writers; made for its owner only
// (mode 0600 on Linux) when missing.
class AppendFile {
public:
    static Result<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Writes until every byte is written, retrying interrupted writes; a write that takes no
    // bytes fails.
    Status write_all(std::string_view bytes);

private:
    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace corvane::platform

/*
 * Writes log bytes to standard error or to a file opened for appending. Both ways go through one
 * loop that returns a plain error number, which is turned into a Status last, so that standard
 * error can let one error pass.
 */
#include "corvane/platform/log_output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

// Negative, so it cannot be mistaken for an errno, which is positive.
constexpr int kWroteNothing = -1;

// 0 when every byte is written, else the errno of the failed write or kWroteNothing.
int write_all_to(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return kWroteNothing;
        // A write may take only part of the bytes; the rest goes in the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Status write_status(int error) {
    if (error == 0) return {};
    if (error == kWroteNothing) return fail("the write took no bytes");
    return fail(system_error(std::error_code(error, std::system_category())));
}

}  // namespace

Status write_standard_error(std::string_view bytes) {
    const int error = write_all_to(STDERR_FILENO, bytes);
    // A program started with standard error closed gets EBADF; having nowhere to write counts as
    // success.
    return write_status(error == EBADF ? 0 : error);
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // O_APPEND puts each write at the file's current end, also when others write to it. The mode
    // applies only to a file made here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd == -1) return fail(last_system_error().context(fmt::format("could not open {}", path.string())));
    return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this test, assigning a file to itself would close its descriptor and lose it.
    if (this != &other) {
        if (handle_ != -1) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Status AppendFile::write_all(std::string_view bytes) {
    return write_status(write_all_to(static_cast<int>(handle_), bytes));
}

}  // namespace corvane::platform

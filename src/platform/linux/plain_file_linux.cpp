#include "corvane/platform/plain_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

OpenFile::OpenFile(OpenFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (descriptor_ != -1) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (descriptor_ != -1) ::close(descriptor_);
}

Result<std::size_t> OpenFile::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        const auto got = ::read(descriptor_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(last_system_error());
    }
}

Status OpenFile::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (written == 0) return fail("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Status OpenFile::close() {
    const int descriptor = std::exchange(descriptor_, -1);
    if (descriptor == -1) return {};
    if (::close(descriptor) == -1) return fail(last_system_error());
    return {};
}

std::expected<OpenFile, PlainFileFailure> open_plain_file(const std::filesystem::path& path) {
    const auto not_plain = [] { return std::unexpected(PlainFileFailure{true, Error("not a plain file")}); };
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open until a writer comes.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1) {
        if (errno == ELOOP) return not_plain();
        return std::unexpected(PlainFileFailure{false, last_system_error()});
    }
    OpenFile file(descriptor);
    struct stat facts{};
    if (::fstat(descriptor, &facts) == -1) return std::unexpected(PlainFileFailure{false, last_system_error()});
    if (!S_ISREG(facts.st_mode)) return not_plain();
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return std::unexpected(PlainFileFailure{false, last_system_error()});
    }
    return file;
}

Result<OpenFile> open_file(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) return fail(last_system_error());
    return OpenFile(descriptor);
}

Result<OpenFile> create_file_for_writing(const std::filesystem::path& path, bool executable) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0600);
    if (descriptor == -1) return fail(last_system_error());
    OpenFile file(descriptor);
    // An existing file keeps its mode through O_TRUNC: set the one asked for.
    if (::fchmod(descriptor, executable ? 0755 : 0600) == -1) return fail(last_system_error());
    return file;
}

}  // namespace corvane::platform

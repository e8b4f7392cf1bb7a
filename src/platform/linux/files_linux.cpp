#include "corvane/platform/files.hpp"
#include "corvane/platform/user_file.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"

namespace corvane::platform {

namespace {

constexpr mode_t kOwnerOnly = 0600;

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (written == 0) return fail("the write took no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Writes the whole file and flushes it to the disk before it is closed.
Status write_durably(OwnedDescriptor& file, std::string_view bytes) {
    if (auto written = write_all(file.get(), bytes); !written) return written;
    if (::fsync(file.get()) == -1) return fail(last_system_error());
    return file.close();
}

// Flushes the folder's entries, so that a rename or link in it survives a crash.
Status sync_folder(const std::filesystem::path& folder) {
    OwnedDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(last_system_error());
    if (::fsync(dir.get()) == -1) return fail(last_system_error());
    return {};
}

std::string unique_suffix() {
    std::random_device random;
    return fmt::format(".{:08x}{:08x}.tmp", random(), random());
}

}  // namespace

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(last_system_error());
    }
    std::string bytes;
    char buffer[8192];
    while (true) {
        const auto got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(bytes));
}

namespace {

// The temporary file written whole, flushed and renamed over `path`. Whatever has the temporary
// name first goes (a leftover of a crash, with another mode, or what someone else put there where
// one may: a link, a FIFO), and the file is made anew: nothing that was there is ever opened,
// followed or waited on, and one put there in between is refused. Its mode (and owner, when
// given) is set before a byte is written.
Status write_and_rename(const std::filesystem::path& path, const std::filesystem::path& temporary,
                        std::string_view bytes, mode_t mode, std::optional<uid_t> owner) {
    if (::unlink(temporary.c_str()) == -1 && errno != ENOENT) return fail(last_system_error());
    OwnedDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
    if (!file.valid()) return fail(last_system_error());
    if (::fchmod(file.get(), mode) == -1) return fail(last_system_error());
    if (owner && ::fchown(file.get(), *owner, static_cast<gid_t>(-1)) == -1) return fail(last_system_error());
    if (auto written = write_durably(file, bytes); !written) return written;
    if (::rename(temporary.c_str(), path.c_str()) == -1) return fail(last_system_error());
    return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view bytes, std::filesystem::perms mode) {
    const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
    if (auto written = write_and_rename(path, temporary, bytes, bits, std::nullopt); !written) return written;
    return sync_folder(path.parent_path());
}

Status replace_file_for_user(const std::filesystem::path& path, const std::filesystem::path& temporary,
                             std::string_view bytes, std::uint32_t user) {
    if (auto written = write_and_rename(path, temporary, bytes, kOwnerOnly, static_cast<uid_t>(user)); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    return sync_folder(path.parent_path());
}

Result<Creation> create_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto temporary = path;
    temporary += unique_suffix();
    OwnedDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
    if (!file.valid()) return fail(last_system_error());
    auto written = write_durably(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const int linked = written ? ::link(temporary.c_str(), path.c_str()) : 0;
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (!written) return fail(std::move(written.error()));
    if (linked == -1) {
        if (link_error == EEXIST) return Creation::Existed;
        return fail(system_error(std::error_code(link_error, std::system_category())));
    }
    if (auto synced = sync_folder(path.parent_path()); !synced) return fail(std::move(synced.error()));
    return Creation::Created;
}

}  // namespace corvane::platform

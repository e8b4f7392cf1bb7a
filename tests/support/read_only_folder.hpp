#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

// A folder made read-only as a read-only filesystem makes it, for root too (which file modes do
// not stop): a bind mount of the folder onto itself, remounted read-only. What was in it stays
// readable; the mount goes with the object, also while something still has a file of it open.
namespace corvane::test {

class ReadOnlyFolder {
public:
    // None, with the reason, where this process may not mount (not root, or no mount namespace
    // of its own to change).
    static std::unique_ptr<ReadOnlyFolder> mount(const std::filesystem::path& folder, std::string& why) {
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why = "could not bind-mount " + folder.string() + ": " + std::strerror(errno);
            return nullptr;
        }
        std::unique_ptr<ReadOnlyFolder> mounted(new ReadOnlyFolder(folder));
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why = "could not make " + folder.string() + " read-only: " + std::strerror(errno);
            return nullptr;
        }
        return mounted;
    }

    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    ~ReadOnlyFolder() { ::umount2(folder_.c_str(), MNT_DETACH); }

private:
    explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
};

}  // namespace corvane::test

#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include <fmt/format.h>

// A small file system of its own over a test's folder (a tmpfs of a few pages, as root may mount
// one), so that a test can fill it as a full disk is full, and see what still works then; it is
// unmounted when the object goes, whatever a process still holds open on it.
namespace corvane::test {

class SmallDisk {
public:
    // Mounts it over `folder` (made when missing), its root's mode 0755; `mounted()` says whether
    // it could be (only root may mount).
    SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        const auto options = fmt::format("size={},mode=0755", bytes);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = errno;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    // Why it could not be mounted.
    std::string why_not() const { return std::error_code(error_, std::system_category()).message(); }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace corvane::test

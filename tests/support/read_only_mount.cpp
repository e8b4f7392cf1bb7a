/*
 * Binds a folder over itself, then remounts that binding read-only, noting each success in a flag
 * of its own.
 */
#include "support/read_only_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace corvane::test {

ReadOnlyMount::ReadOnlyMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    const auto where = folder_.c_str();
    if (::mount(where, where, nullptr, MS_BIND, nullptr) != 0) {
        why_ = std::string("could not bind ") + folder_.string() + " over itself: " + std::strerror(errno);
        return;
    }
    // Set before the remount is tried, so that the destructor detaches the bind even when the
    // remount fails and ok() stays false.
    mounted_ = true;
    if (::mount(nullptr, where, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        why_ = std::string("could not make ") + folder_.string() + " read-only: " + std::strerror(errno);
        return;
    }
    ok_ = true;
}

ReadOnlyMount::~ReadOnlyMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace corvane::test

#pragma once

#include <utility>

#include <unistd.h>

#include "corvane/base/error.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

// A file descriptor that closes itself; -1 holds none.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd = -1) : fd_(fd) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~OwnedDescriptor() {
        if (fd_ != -1) ::close(fd_);
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ != -1; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now, reporting the failure a delayed write may only show here.
    Status close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) == -1) return fail(last_system_error());
        return {};
    }

private:
    int fd_;
};

}  // namespace corvane::platform

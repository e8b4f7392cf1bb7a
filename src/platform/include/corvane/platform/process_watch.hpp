#pragma once

#include <cstdint>

#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::platform {

// A handle on another process, held to wait for its end. Windows: OpenProcess with SYNCHRONIZE
// access and WaitForSingleObject; Linux: a pidfd (pidfd_open) and poll, which also sees the end
// of a process that is not this one's child.
class ProcessWatch {
public:
    ProcessWatch(ProcessWatch&& other) noexcept;
    ProcessWatch& operator=(ProcessWatch&& other) noexcept;
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    ~ProcessWatch();

    // Fails with the system's error, as for a process that is gone already.
    static Result<ProcessWatch> open(ProcessId process);

    // Waits without a time limit until the process has ended (or the wait itself failed).
    void wait_for_end() const;

private:
    explicit ProcessWatch(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_;
};

}  // namespace corvane::platform

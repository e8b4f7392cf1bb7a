#pragma once

#include <functional>
#include <memory>

#include "corvane/base/error.hpp"

// Work that must be done even when this process is killed before it could do it itself: a
// process of its own waits, and does the work only when this one ends without having let the
// guard go (killed, crashed, or ended without returning through its caller).
namespace corvane::platform {

class EarlyEndGuard {
public:
    // Starts the guard. On Linux it is a copy of this process (a fork, in a session of its own,
    // so that nothing sent to this process's group reaches it, with its standard streams
    // connected to nothing), which runs `work` and ends: start it while this process runs a
    // single thread.
    static Result<EarlyEndGuard> start(std::function<void()> work);

    EarlyEndGuard(EarlyEndGuard&& other) noexcept;
    EarlyEndGuard& operator=(EarlyEndGuard&&) = delete;
    EarlyEndGuard(const EarlyEndGuard&) = delete;
    EarlyEndGuard& operator=(const EarlyEndGuard&) = delete;
    // Lets the guard go: its work is not done.
    ~EarlyEndGuard();

private:
    explicit EarlyEndGuard(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

// A guard held by whoever keeps the pointer, for parts that hold one without knowing its type;
// it is let go with the last copy.
Result<std::shared_ptr<void>> guard_early_end(std::function<void()> work);

}  // namespace corvane::platform

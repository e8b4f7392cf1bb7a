#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvane::host {

// The process's running sessions as the keep-awake thread "corvane-awake" sees them: every
// session raises the count at its start and lowers it at its end, then wakes the thread, which
// keeps the display on while the count is above zero.
class KeepAwake {
public:
    std::atomic<std::int64_t> awake_session_count{0};

    // Makes the keep-awake thread look at the count again; nothing before the thread runs.
    void wake() const;
    // The thread's wake-up, set when the thread starts; only the first call takes effect.
    bool set_keep_awake_sender(std::function<void()> send);

private:
    mutable std::mutex mutex_;
    std::function<void()> sender_;
};

// The process's.
KeepAwake& keep_awake();

}  // namespace corvane::host

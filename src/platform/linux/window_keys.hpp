#pragma once

#include <mutex>
#include <utility>

#include "linux/keys_down_elsewhere.hpp"

// The client window's keys (keys_down_elsewhere.hpp) as this process reads them. They reach it on
// two X connections: the window's own (x11_key_filter.hpp), and the keyboard grab's
// (keyboard_grab_linux.cpp) while the grab holds the keyboard for the window's session, when the
// window sees none of them. Both read the one rule, each in the order its server sent its events,
// so that a key held elsewhere as the window got the focus repeats into neither, and a modifier
// held there is taken once, by whichever sees the first press that uses it.
namespace corvane::platform {

class WindowKeys {
public:
    // Runs one step of the rule. The lock is the innermost the process takes: a step calls out to
    // nothing.
    template <typename Step>
    auto step(Step&& step) {
        const std::lock_guard lock(mutex_);
        return std::forward<Step>(step)(keys_);
    }

private:
    std::mutex mutex_;
    KeysDownElsewhere keys_;
};

// The process's one window's keys.
WindowKeys& window_keys();

}  // namespace corvane::platform

#include "session/keep_awake.hpp"

namespace corvane::host {

void KeepAwake::wake() const {
    const std::lock_guard lock(mutex_);
    if (sender_) sender_();
}

bool KeepAwake::set_keep_awake_sender(std::function<void()> send) {
    const std::lock_guard lock(mutex_);
    if (sender_) return false;
    sender_ = std::move(send);
    return true;
}

// Never destroyed: the keep-awake thread is detached and may still wait on its channel while
// the process exits; the exit handlers must not complete its wait from under it.
KeepAwake& keep_awake() {
    static KeepAwake& state = *new KeepAwake;
    return state;
}

}  // namespace corvane::host

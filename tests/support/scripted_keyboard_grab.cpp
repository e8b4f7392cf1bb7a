/*
 * Carries keys from a test's thread to the thread inside run() and verdicts back, under one mutex
 * and one condition variable. type() queues a key and sleeps until run() has decided it or has
 * ended. quit_ stays set, so a run() after quit() returns at once.
 */
#include "support/scripted_keyboard_grab.hpp"

#include <chrono>

namespace corvane::test {

void ScriptedKeyboardGrab::run(const platform::KeyDecision& decide) {
    std::unique_lock lock(mutex_);
    running_ = ran_ = true;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || !keys_.empty(); });
        if (quit_) break;
        const platform::GrabbedKey key = keys_.front();
        keys_.pop_front();
        // Unlocked while deciding, so that the callback may call set_scope() or quit() without
        // deadlock.
        lock.unlock();
        const platform::KeyVerdict verdict = decide(key);
        lock.lock();
        verdicts_.push_back(verdict);
        changed_.notify_all();
    }
    running_ = false;
    changed_.notify_all();
}

void ScriptedKeyboardGrab::set_scope(platform::GrabScope scope) {
    const std::lock_guard lock(mutex_);
    scopes_.push_back(scope);
}

void ScriptedKeyboardGrab::quit() {
    const std::lock_guard lock(mutex_);
    quit_ = true;
    changed_.notify_all();
}

std::optional<platform::KeyVerdict> ScriptedKeyboardGrab::type(const platform::GrabbedKey& key) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ || quit_; }) || !running_) {
        return std::nullopt;
    }
    // Verdicts are appended in queue order, so the third key has index 2 and waits until verdicts_
    // holds more than two.
    const std::size_t mine = typed_++;
    keys_.push_back(key);
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return verdicts_.size() > mine || !running_; }) ||
        verdicts_.size() <= mine) {
        return std::nullopt;
    }
    return verdicts_[mine];
}

std::vector<platform::GrabScope> ScriptedKeyboardGrab::scopes() const {
    const std::lock_guard lock(mutex_);
    return scopes_;
}

bool ScriptedKeyboardGrab::ran() const {
    const std::lock_guard lock(mutex_);
    return ran_;
}

}  // namespace corvane::test

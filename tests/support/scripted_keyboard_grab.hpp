#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/keyboard_grab.hpp"

namespace corvane::test {

// A keyboard grab a test types into: each key is decided on the thread that runs the grab, as a
// system's grab does, and the test gets the verdict back. It keeps the scopes it was given.
class ScriptedKeyboardGrab final : public platform::KeyboardGrab {
public:
    void run(const platform::KeyDecision& decide) override;
    void set_scope(platform::GrabScope scope) override;
    void quit() override;

    // Hands the key to the running grab and waits (at most 10 s) for its verdict; none when the
    // grab does not run.
    std::optional<platform::KeyVerdict> type(const platform::GrabbedKey& key);
    std::vector<platform::GrabScope> scopes() const;
    bool ran() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<platform::GrabbedKey> keys_;
    std::vector<platform::KeyVerdict> verdicts_;
    std::size_t typed_ = 0;
    std::vector<platform::GrabScope> scopes_;
    bool running_ = false;
    bool ran_ = false;
    bool quit_ = false;
};

// The installer of a hook thread: gives `grab`, or fails with `refusal` when one is given.
inline auto install_scripted(std::shared_ptr<ScriptedKeyboardGrab> grab, std::optional<std::string> refusal = {}) {
    return [grab = std::move(grab), refusal = std::move(refusal)]() -> Result<std::shared_ptr<platform::KeyboardGrab>> {
        if (refusal) return fail(*refusal);
        return grab;
    };
}

}  // namespace corvane::test

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/base/error.hpp"

// A user interface thread's message loop, shaped as a Windows thread's: work posted from any
// thread runs on the loop's thread in the order it was posted, timers are named by an id (setting
// one again replaces it) and repeat until killed, and the loop runs until it is told to quit.
// Windows: PostMessage, SetTimer and GetMessage; Linux: an eventfd, a timer list and poll, beside
// the descriptors of the window system's connections that the loop is asked to watch.
namespace corvane::platform {

using UiTask = std::move_only_function<void()>;

// The thread-safe end of a loop: posting works from any thread, and fails quietly (false) once
// the loop has ended, as posting to a destroyed window does.
class UiPoster {
public:
    virtual ~UiPoster() = default;
    virtual bool post(UiTask task) = 0;
};

class UiLoop {
public:
    virtual ~UiLoop() = default;

    static Result<std::unique_ptr<UiLoop>> create();

    // The loop's poster, shared with the threads that wake it.
    virtual std::shared_ptr<UiPoster> poster() const = 0;

    // Loop thread only. Runs `fired` every `period` from now on; the same id replaces the
    // earlier timer.
    virtual void set_timer(std::uint64_t id, std::chrono::milliseconds period, std::function<void()> fired) = 0;
    virtual void kill_timer(std::uint64_t id) = 0;

    // Loop thread only. Runs `ready` whenever the system object (Linux: a descriptor) has
    // something to read, until `unwatch`; and, when `buffered` is given, whenever it says that
    // input already read from the object waits in a queue of the caller's (Xlib reads events
    // while it waits for a reply, and the descriptor then shows nothing more).
    virtual void watch(std::intptr_t handle, std::function<void()> ready, std::function<bool()> buffered = {}) = 0;
    virtual void unwatch(std::intptr_t handle) = 0;

    // Runs posted work, timers and watches until `quit`.
    virtual void run() = 0;
    // The loop ends once the work it runs now returns.
    virtual void quit() = 0;
};

}  // namespace corvane::platform

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// One connection to the PulseAudio server with a main loop of its own, run only by the thread
// that uses the connection: waits run the loop until their answer comes, polls run what is
// ready without waiting. No thread is started, and the server is never spawned from here.
class PulseConnection {
public:
    // Connects to the server PULSE_SERVER or the session names. Fails with the server's reason.
    static Result<std::shared_ptr<PulseConnection>> open();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_context* context() const { return context_; }

    // Runs the loop until `done` holds. Fails when the connection breaks, or when no answer
    // comes within the time limit (a server that hangs must not hang the sound threads). An
    // operation whose callbacks write into the caller's storage must be cancelled when this
    // fails: the answer may still come later, on a later wait.
    Status wait_for(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Runs whatever is ready now (arrived data, answers, queued writes) without waiting.
    void poll();

    // The server's last failure as an error under `what`.
    Error failure(std::string_view what) const;

    bool broken() const;

private:
    PulseConnection(pa_mainloop* loop, pa_context* context) : loop_(loop), context_(context) {}

    pa_mainloop* loop_;
    pa_context* context_;
};

}  // namespace corvane::platform

#include "linux/pulse_connection.hpp"

#include <cerrno>

#include <pulse/error.h>

namespace corvane::platform {
namespace {

bool is_final(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

// The program never starts a sound server itself, so a machine without a desktop session meets
// this first: it says which servers serve and how one starts.
constexpr std::string_view kNoServer =
    "no sound server runs for this user: start PulseAudio (`pulseaudio --start`) or PipeWire's PulseAudio server "
    "(`systemctl --user start pipewire-pulse`), or name a running one in PULSE_SERVER";

}  // namespace

Result<std::shared_ptr<PulseConnection>> PulseConnection::open() {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return fail("no memory for the sound server's main loop");
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "corvane");
    if (!context) {
        pa_mainloop_free(loop);
        return fail("no memory for a sound server connection");
    }
    std::shared_ptr<PulseConnection> connection(new PulseConnection(loop, context));
    // Starting a server for the user is the session's business, not the host's.
    const bool connecting = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    if (connecting) {
        auto ready = connection->wait_for([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (ready) return connection;
        if (pa_context_errno(context) != PA_ERR_CONNECTIONREFUSED) return fail(std::move(ready.error()));
    }
    if (pa_context_errno(context) == PA_ERR_CONNECTIONREFUSED) return fail(connection->failure(kNoServer));
    return fail(connection->failure("could not connect to the sound server"));
}

PulseConnection::~PulseConnection() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
}

Status PulseConnection::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (broken()) return fail(failure("the sound server connection broke"));
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the sound server did not answer within {} s", limit.count() / 1000.0);
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return fail("the sound server's main loop ended");
        if (pa_mainloop_poll(loop_) < 0) {
            if (errno == EINTR) continue;
            return fail("the sound server's main loop ended");
        }
        if (pa_mainloop_dispatch(loop_) < 0) return fail("the sound server's main loop ended");
    }
    return {};
}

void PulseConnection::poll() {
    // Each pass dispatches what one poll found; a few passes settle answers that lead to
    // further requests.
    for (int pass = 0; pass < 8; ++pass) {
        if (pa_mainloop_iterate(loop_, 0, nullptr) <= 0) break;
    }
}

Error PulseConnection::failure(std::string_view what) const {
    return Error(pa_strerror(pa_context_errno(context_))).context(std::string(what));
}

bool PulseConnection::broken() const { return is_final(pa_context_get_state(context_)); }

}  // namespace corvane::platform

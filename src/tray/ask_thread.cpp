/*
 * Talks to the host on a thread of its own: a turn takes a queued command, or a state query when
 * the wait runs out, sends it, waits for the result and passes that on together with the command
 * it answers. One loop does both, so a command queued during an exchange goes out after it.
 */
#include "ask_thread.hpp"

#include <thread>

#include "corvane/base/overloaded.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/hosting/hosting_services.hpp"

namespace corvane::tray {

void run_ask_loop(AskLink link) {
    auto pending = std::move(link.first_ask);
    for (;;) {
        host::Command ask;
        if (pending) {
            ask = std::move(*pending);
            pending.reset();
        } else {
            // `live` is read once for a wait: a pane that turns live just after an idle wait began
            // may go without fresh data for up to 1000 ms with the default times, unless a command
            // ends the wait sooner.
            const auto limit = link.live->load() ? link.times.live_poll : link.times.idle_poll;
            auto next = link.asks.recv_for(limit);
            if (std::holds_alternative<ChannelClosed>(next)) return;
            if (auto* command = std::get_if<host::Command>(&next)) {
                ask = std::move(*command);
            } else {
                ask = host::command::State{};
            }
        }
        // Taken before the send, so that silence can be counted from the question and not from the
        // moment the attempt gave up.
        const auto asked_at = std::chrono::system_clock::now();
        auto reply = link.send(link.pipe_name, ask);
        TrayAnswer answer{.asked = std::move(ask),
                          .result = reply ? std::variant<host::Reply, std::string>(std::move(reply->reply))
                                          : std::variant<host::Reply, std::string>(reply.error().chain_text()),
                          .host_process = reply ? reply->host_process : 0};
        if (!reply && host::did_not_answer(reply.error())) {
            // A host that is there but silent is not one that ended: what the service noted of
            // an earlier end is not why.
            const auto silent = link.silent_host ? link.silent_host(link.pipe_name) : host::SilentHost{};
            answer.unanswered_since = hosting::silent_since(silent, asked_at);
            answer.silent_service_host = silent.service_host;
        } else if (!reply && link.why_no_host) {
            answer.why_no_host = link.why_no_host();
        }
        // The answer is queued before the wake, so the woken thread finds it there.
        if (!link.answers.send(std::move(answer))) return;
        if (link.wake) link.wake();
    }
}

bool start_ask_thread(AskLink link) {
    try {
        start_thread("corvane-tray-ask", [link = std::move(link)]() mutable { run_ask_loop(std::move(link)); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace corvane::tray

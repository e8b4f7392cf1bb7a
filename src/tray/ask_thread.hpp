#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/base/error.hpp"
#include "corvane/host/control_client.hpp"
#include "corvane/host/control_command.hpp"
#include "corvane/host/control_reply.hpp"
#include "thread_channel.hpp"
#include "tray_answer.hpp"

// The tray's one link to its host: a thread that sends the tray's commands over the host's
// control pipe one at a time and polls the host's state between them, so the user interface
// thread never waits on the pipe.
namespace corvane::tray {

struct AskTimes {
    // The state is asked for this long after the last exchange while a pane shows live data ...
    std::chrono::milliseconds live_poll{300};
    // ... and this long after it otherwise.
    std::chrono::milliseconds idle_poll{1000};
};

using SendCommand = std::function<Result<host::HostReply>(std::string_view pipe_name, const host::Command& command)>;

struct AskLink {
    std::string pipe_name;
    ThreadReceiver<host::Command> asks;
    ThreadSender<TrayAnswer> answers;
    std::shared_ptr<std::atomic<bool>> live;
    // Wakes the user interface thread after each answer; a failure to wake it is ignored.
    std::function<void()> wake;
    std::optional<host::Command> first_ask;
    SendCommand send;
    AskTimes times{};
    // Why no host answers, where something knows it (the service, of the host it started):
    // asked after each failed exchange. None when nothing knows.
    std::function<std::optional<std::string>()> why_no_host{};
    // What is known of a host that holds the pipe and did not answer.
    std::function<host::SilentHost(std::string_view pipe_name)> silent_host = host::silent_host;
};

// The thread's loop: ends when the asks' senders are gone or the answers' receiver is.
void run_ask_loop(AskLink link);

// Starts "corvane-tray-ask" with the loop and returns at once; false when the thread could not
// be started.
bool start_ask_thread(AskLink link);

}  // namespace corvane::tray

#pragma once

#include <functional>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/platform/process.hpp"
#include "program/host_privacy.hpp"
#include "program/run_loop.hpp"
#include "program/session_starter.hpp"

// The `run` command's body: the host's start-up from its words, its run loop and its shut-down.
namespace corvane::host {

// What host_run reaches outside the host's own parts; the defaults are the program's.
struct HostRunPorts {
    std::function<bool()> runs_as_local_system;
    std::function<bool()> service_installed;
    std::function<Status(platform::ProcessId service)> start_service_watch;
    // What serves the sessions the run loop hands over.
    std::function<SessionStarter(Runtime& runtime)> session_starter;
    HostPrivacy privacy;
    // Starts the tray icon of a per-user host for its pipe; reports its own failure.
    std::function<void(std::string_view pipe_name)> start_tray_process;
    ConsoleWrite write;
    ConsoleRead read_line;
    bool listen_for_signals = true;
    RunLoopTimes times{};
    std::function<void(Clock::time_point deadline)> cut_desktop_connections_at;
};

// The program's own.
HostRunPorts program_run_ports();

// Starts the program's own file as the tray of the pipe (`tray --pipe NAME --host-pid PID`)
// without waiting for it; a failure is logged as "the tray icon could not be started: {}".
void start_tray_process(std::string_view pipe_name);

// Runs the host on the calling thread with its tasks on `runtime`, until its run loop ends and
// it has shut down; fails with the first start-up step that fails. `host.lock`, when taken,
// is held until it returns.
Status host_run(Runtime& runtime, Words words, const HostRunPorts& ports);

}  // namespace corvane::host

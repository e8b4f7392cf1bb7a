#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/runtime.hpp"

// The `run` command around the host's own run: stopping an installed service while a host
// runs by hand and starting it again, the host's runtime, and starting the program anew when
// the host asks for it.
namespace corvane::host {

// The process-wide restart request: set by the host's run loop when the host is to start
// again, read once by the entry after the runtime has been shut down (so relaxed order
// suffices).
void request_restart();
bool restart_requested();

// Starts the program file again with the given words (every word after the program path, the
// command word included), without a console and with its standard streams connected to
// nothing, and does not wait for it.
Status restart_program(const std::filesystem::path& program, std::span<const std::string> words);

// The runtime the host's tasks run on: several worker threads with I/O and timers.
using HostRuntime = Runtime;

// What `run` calls on, replaceable so that its steps can be tested without a service or a host.
struct RunSteps {
    std::function<bool()> runs_as_local_system;
    std::function<bool()> service_installed;
    std::function<Status()> stop_service;
    std::function<Status()> start_service_again;
    // Builds the runtime; fails when its threads cannot be started.
    std::function<Result<std::unique_ptr<HostRuntime>>()> make_runtime;
    // The host itself, on the main thread, until it ends.
    std::function<Status(HostRuntime&, Words)> host_run;
    std::function<bool()> restart_requested;
    std::function<Result<std::filesystem::path>()> own_program_path;
    std::function<Status(const std::filesystem::path&, std::span<const std::string>)> restart_program;
};

// Whether `run` stops the installed service first: not in the background, not as the
// service's own host (the system's account with --service-pid), not with a "--state" folder,
// and only when the service is installed (asked in that order, each only when the ones before
// allow it).
bool should_stop_service(Words words, bool background, const RunSteps& steps);

// The `run` command: stops the service when it should, runs the host on a new runtime and
// shuts the runtime down, starts the program again when a restart was requested (a failure is
// logged), and starts a stopped service again (its failure is printed). The host's result is
// the command's result. `all_words` are the process's words, for the restart.
Status run_command(Words words, std::span<const std::string> all_words, bool background, const RunSteps& steps,
                   std::FILE* out, std::FILE* err);

// A runtime with one worker thread per processor (at least two), named "corvane-host".
Result<std::unique_ptr<HostRuntime>> make_host_runtime();

// The host itself: host_run with the program's own parts.
Status run_host(HostRuntime& runtime, Words words);

}  // namespace corvane::host

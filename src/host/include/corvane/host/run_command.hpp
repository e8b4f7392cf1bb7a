#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
    // Starts a process of its own that does `work` should this one end without letting it go
    // (killed, or ended by a signal before the host listens for Ctrl+C); the guard is let go
    // with the pointer.
    std::function<Result<std::shared_ptr<void>>(std::function<void()> work)> guard_early_end;
    // Builds the runtime; fails when its threads cannot be started.
    std::function<Result<std::unique_ptr<HostRuntime>>()> make_runtime;
    // The host itself, on the main thread, until it ends.
    std::function<Status(HostRuntime&, Words)> host_run;
    std::function<bool()> restart_requested;
    std::function<Result<std::filesystem::path>()> own_program_path;
    std::function<Status(const std::filesystem::path&, std::span<const std::string>)> restart_program;
    // The words the installed service hands the host it starts (those after its own command
    // word); none when no service is installed or what it runs cannot be read.
    std::function<std::vector<std::string>()> service_words;
    // Finds the PC's screen as the service does for its host: the display of the session at the
    // screen and the system's copy of that session's cookie, put in this process's environment.
    // Gives the session whose cookie was copied.
    std::function<std::optional<std::string>()> reach_console_desktop;
    // Removes that copy once the host has ended.
    std::function<void(const std::string&)> remove_console_cookie;
};

// What `run` does around its host.
struct RunPlan {
    // The installed service is stopped first and started again afterwards.
    bool stop_service = false;
    // The host is an administrator's on the service's identity (the service's state folder, its
    // pipe): it takes the installed service's options beside its own and shows the PC's screen
    // as the service's host would.
    bool on_services_identity = false;
};

// Neither in the background, nor as the service's own host (the system's account with
// --service-pid), nor with a "--state" folder; then the service is stopped when it is
// installed, and the host is on the service's identity when the service is installed or the
// host runs as the system's account (asked in that order, each only when the ones before
// allow it).
RunPlan plan_run(Words words, bool background, const RunSteps& steps);

// The host's own words, after the service's options that they do not give themselves (each
// option with its value, as `run` reads them; an option without its value counts as absent, and
// "--background" and "--tray" are how the service runs its host, not options of its host).
std::vector<std::string> with_service_options(Words own, Words service);

// The installed service's words for its host (see RunSteps::service_words); a command line
// that cannot be read is logged.
std::vector<std::string> installed_service_words();

// The PC's screen for this process (see RunSteps::reach_console_desktop): nothing changes
// where no session is at the screen.
std::optional<std::string> reach_console_desktop();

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

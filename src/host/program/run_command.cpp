#include "corvane/host/run_command.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include "corvane/base/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_memory.hpp"
#include "program/host_run.hpp"
#include "program/run_options.hpp"

namespace corvane::host {

namespace {

std::atomic<bool> restart_flag{false};

void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

void request_restart() { restart_flag.store(true, std::memory_order_relaxed); }

bool restart_requested() { return restart_flag.load(std::memory_order_relaxed); }

Status restart_program(const std::filesystem::path& program, std::span<const std::string> words) {
    auto started = platform::start_process(platform::ProcessCommand{
        .program = program,
        .args = {words.begin(), words.end()},
        .no_window = true,
        .null_stdio = true,
    });
    if (!started) return fail(std::move(started.error()));
    return {};
}

Result<std::unique_ptr<HostRuntime>> make_host_runtime() {
    // Before the runtime's threads: every thread after it shares the allocator's arenas.
    platform::settle_allocator_for_long_runs();
    const auto threads = std::max(2u, std::thread::hardware_concurrency());
    try {
        return std::make_unique<HostRuntime>(RuntimeOptions{.name = "corvane-host", .workers = threads});
    } catch (const std::exception& error) {
        return fail(Error(error.what()).context("could not start the host's runtime"));
    }
}

Status run_host(HostRuntime& runtime, Words words) { return host_run(runtime, words, program_run_ports()); }

bool should_stop_service(Words words, bool background, const RunSteps& steps) {
    return !background && !runs_as_services_host(words, steps.runs_as_local_system()) &&
           !option_value(words, "--state") && steps.service_installed();
}

Status run_command(Words words, std::span<const std::string> all_words, bool background, const RunSteps& steps,
                   std::FILE* out, std::FILE* err) {
    // A mistyped option must not stop the service for a host that then never runs.
    // (A host of the system account never stops the service, and checks its --service-pid itself.)
    if (auto checked = check_run_words(words, false); !checked) return checked;
    const bool stop = should_stop_service(words, background, steps);
    if (stop) {
        if (auto stopped = steps.stop_service(); !stopped) return stopped;
        print(out, "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).\n");
    }

    Status result;
    if (auto runtime = steps.make_runtime(); !runtime) {
        result = fail(std::move(runtime.error()));
    } else {
        result = steps.host_run(**runtime, words);
        (*runtime)->shutdown();
    }

    if (steps.restart_requested()) {
        const auto program = steps.own_program_path();
        const auto restarted = program ? steps.restart_program(*program, all_words) : Status(fail(program.error()));
        if (!restarted) log::error("corvane", "could not start the host again after the update: {}", restarted.error());
    }

    if (stop) {
        if (auto started = steps.start_service_again(); started) {
            print(out, "The Corvane service is running again.\n");
        } else {
            print(err, fmt::format("{}\n", started.error()));
        }
    }
    return result;
}

}  // namespace corvane::host

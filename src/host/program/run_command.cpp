#include "corvane/host/run_command.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/host/command_help.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/process_memory.hpp"
#include "program/host_run.hpp"
#include "program/run_options.hpp"

namespace corvane::host {

namespace {

std::atomic<bool> restart_flag{false};

void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

std::string quoted_words(Words words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += platform::quote_arg(word);
    }
    return text;
}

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

RunPlan plan_run(Words words, bool background, const RunSteps& steps) {
    if (background) return {};
    const bool local_system = steps.runs_as_local_system();
    if (runs_as_services_host(words, local_system) || option_value(words, "--state")) return {};
    const bool installed = steps.service_installed();
    return RunPlan{.stop_service = installed, .on_services_identity = installed || local_system};
}

std::vector<std::string> with_service_options(Words own, Words service) {
    const auto* run = find_command_spec("run");
    const auto takes_value = [run](std::string_view word) {
        return std::ranges::find(run->values, word) != run->values.end();
    };
    std::vector<std::string> words;
    for (std::size_t at = 0; at < service.size(); ++at) {
        const auto& word = service[at];
        const bool valued = takes_value(word);
        // An option that is the last word counts as absent; before the host's own words it
        // would take the first of them as its value.
        const bool skipped = word == "--background" || word == "--tray" || has_flag(own, word) ||
                             (valued && at + 1 == service.size());
        if (!skipped) {
            words.push_back(word);
            if (valued) words.push_back(service[at + 1]);
        }
        if (valued) ++at;
    }
    words.insert(words.end(), own.begin(), own.end());
    return words;
}

std::vector<std::string> installed_service_words() {
    auto line = platform::service_command_line();
    if (!line) {
        log::warn("corvane", "the installed service's options are not taken: {}", line.error());
        return {};
    }
    if (!*line) return {};
    auto words = platform::split_command_line(**line);
    // The program, then the service's command word.
    if (words.size() < 2 || words[1] != "service") return {};
    return {std::make_move_iterator(words.begin() + 2), std::make_move_iterator(words.end())};
}

std::optional<std::string> reach_console_desktop() {
    auto& sessions = platform::system_console_sessions();
    const auto session = sessions.console_session();
    if (!session) return std::nullopt;
    const auto display = sessions.session_display(*session);
    if (!display) return std::nullopt;
    const auto desktop = sessions.session_environment(*session);
    const auto screen = platform::screen_environment(sessions, *session, *display, desktop);
    platform::change_own_environment(screen.entries, screen.removed);
    log::info("corvane", "the PC's screen: session {}, {}{}", *session,
              *display ? fmt::format("display {}", **display) : std::string("no display"),
              screen.cookie ? fmt::format(", X cookie {}", screen.cookie->string()) : std::string());
    if (screen.no_cookie) log::warn("corvane", "no X cookie for the display of session {}: {}", *session, *screen.no_cookie);
    if (!screen.cookie) return std::nullopt;
    return *session;
}

namespace {

// The service stopped for this host is started again by a guard of its own should this process
// end before it does so itself: a Ctrl+C before the host listens for one, or a kill, would leave
// the PC without its service. The guard comes first, while this process runs one thread, and
// before the stop, so that no moment between them is unguarded.
std::shared_ptr<void> guard_the_service(const RunSteps& steps) {
    auto guarded = steps.guard_early_end([start = steps.start_service_again] { (void)start(); });
    if (guarded) return std::move(*guarded);
    log::warn("corvane", "nothing starts the Corvane service again should this host end early: {}", guarded.error());
    return nullptr;
}

}  // namespace

Status run_command(Words words, std::span<const std::string> all_words, bool background, const RunSteps& steps,
                   std::FILE* out, std::FILE* err) {
    // A mistyped option must not stop the service for a host that then never runs.
    // (A host of the system account never stops the service, and checks its --service-pid itself.)
    if (auto checked = check_run_words(words, false); !checked) return checked;
    const auto plan = plan_run(words, background, steps);
    std::shared_ptr<void> service_guard;
    if (plan.stop_service) {
        service_guard = guard_the_service(steps);
        if (auto stopped = steps.stop_service(); !stopped) return stopped;
        print(out, "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).\n");
    }

    // The service's identity comes with the service's options and the PC's screen: an
    // administrator who pairs a device from a console pairs it with the service's host as it
    // runs, on its service and under its name, whatever the console's own display.
    std::vector<std::string> host_words(words.begin(), words.end());
    std::optional<std::string> cookie_session;
    if (plan.on_services_identity) {
        const auto service = steps.service_words();
        host_words = with_service_options(words, service);
        if (host_words.size() > words.size()) {
            const auto taken = Words(host_words).first(host_words.size() - words.size());
            print(out, fmt::format("The service's own options apply too: {}\n", quoted_words(taken)));
        }
        cookie_session = steps.reach_console_desktop();
    }

    Status result;
    if (auto runtime = steps.make_runtime(); !runtime) {
        result = fail(std::move(runtime.error()));
    } else {
        result = steps.host_run(**runtime, host_words);
        (*runtime)->shutdown();
    }
    if (cookie_session) steps.remove_console_cookie(*cookie_session);

    if (steps.restart_requested()) {
        const auto program = steps.own_program_path();
        const auto restarted = program ? steps.restart_program(*program, all_words) : Status(fail(program.error()));
        if (!restarted) log::error("corvane", "could not start the host again after the update: {}", restarted.error());
    }

    if (plan.stop_service) {
        if (auto started = steps.start_service_again(); started) {
            print(out, "The Corvane service is running again.\n");
        } else {
            print(err, fmt::format("{}\n", started.error()));
        }
    }
    service_guard.reset();
    return result;
}

}  // namespace corvane::host

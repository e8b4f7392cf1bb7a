/*
 * Takes requests from the window and carries them out. accept_hosting_request comes first and
 * decides whether a request is queued; take_up_hosting_request later runs it through
 * handle_hosting_request, which deals with OpenInstalled and SetUp itself and passes the rest to
 * handle_with_host. That step relies on the pipe and snapshot the last poll left in HostingShared,
 * and sends a command, opens a pairing window or hands the work to an elevated copy. Errors travel
 * back up as results to take_up_hosting_request, which records them for the window.
 */
#include "hosting_requests.hpp"

#include "elevated_starts.hpp"
#include "host_poll.hpp"

namespace corvane::hosting {

namespace {

using namespace hosting_request;

std::string on_off(bool on) { return on ? "on" : "off"; }

// A settings request, as the host's command (the snapshot's settings with its one field
// replaced) and as the options of an elevated copy.
struct SettingsChange {
    host_command::Settings settings;
    std::vector<std::string> options;
};

// The settings come in by value, so the caller's snapshot stays as it was. With idle_minutes 10 in
// the snapshot and a request for 30, the command carries 30 beside the other fields unchanged, and
// the options are "--idle-minutes" and "30".
std::optional<SettingsChange> settings_change(const HostingRequest& request, host_command::Settings settings) {
    if (const auto* cover = std::get_if<CoverScreens>(&request)) {
        settings.cover_screens = cover->on;
        return SettingsChange{settings, {"--cover-screens", on_off(cover->on)}};
    }
    if (const auto* lock = std::get_if<LockWhenEnded>(&request)) {
        settings.lock_when_ended = lock->on;
        return SettingsChange{settings, {"--lock-when-ended", on_off(lock->on)}};
    }
    if (const auto* idle = std::get_if<IdleMinutes>(&request)) {
        settings.idle_minutes = idle->minutes;
        return SettingsChange{settings, {"--idle-minutes", std::to_string(idle->minutes)}};
    }
    return std::nullopt;
}

// The host that the last poll found: its pipe and its answer.
struct FoundHost {
    std::string pipe;
    HostFacts facts;
};

// Copies the pipe and the answer out, each under its own lock, so that no lock is held while the
// caller talks to the host.
Result<FoundHost> found_host(HostingShared& shared) {
    std::optional<std::string> pipe;
    {
        const std::lock_guard lock(shared.pipe_name_lock);
        pipe = shared.pipe_name;
    }
    if (!pipe) return fail(std::string(kNoHost));
    std::optional<HostFacts> facts;
    {
        const std::lock_guard lock(shared.snapshot_lock);
        facts = shared.snapshot;
    }
    // A pipe without an answer: the view's status tells a silent host from one that is not there.
    if (!facts) {
        const std::lock_guard lock(shared.view_lock);
        if (std::holds_alternative<host_status::NotAnswering>(shared.view.status)) return fail(std::string(kHostNotAnswering));
        return fail(std::string(kHostNotRunning));
    }
    return FoundHost{std::move(*pipe), std::move(*facts)};
}

// OpenPairing for a host this user may not manage: the service's host can show its pairing
// window itself; otherwise an elevated pairing window, whose prompt a person may decline.
Status open_pairing_for_other(HostingShared& shared, const FoundHost& host, const std::vector<std::string>& words) {
    // A failed ShowPairing is not reported; control falls through to the elevated window. A host
    // that does not run as the service is never sent the command.
    if (host.facts.as_service && send_hosting_command(shared.services, host.pipe, host_command::ShowPairing{})) {
        return {};
    }
    auto program = elevated_program(shared.services);
    if (!program) return fail(std::move(program.error()));
    // Only an error is passed on. The outcome's value is not looked at, so the request then counts
    // as done.
    auto outcome = run_elevated(shared.services, *program, words, false);
    if (!outcome) return fail(std::move(outcome.error()));
    return {};
}

// The kinds that need the host. Gives whether the request went to an elevated copy's thread.
Result<bool> handle_with_host(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request) {
    auto host = found_host(*shared);
    if (!host) return fail(std::move(host.error()));
    const auto& services = shared->services;
    const bool may_manage = host->facts.may_manage;

    if (std::holds_alternative<Disconnect>(request)) {
        auto sent = send_hosting_command(services, host->pipe, host_command::Disconnect{});
        if (!sent) return fail(std::move(sent.error()));
        // False makes handle_hosting_request finish the request and poll at once.
        return false;
    }
    if (std::holds_alternative<OpenPairing>(request)) {
        const auto words = hosting_helper_args(host->pipe, {"--pairing", "--from", "window"});
        auto opened = may_manage ? open_pairing_window(services, words) : open_pairing_for_other(*shared, *host, words);
        if (!opened) return fail(std::move(opened.error()));
        return false;
    }
    if (const auto* forget = std::get_if<ForgetDevice>(&request)) {
        if (!may_manage) {
            auto started = run_elevated_thread(shared, request, hosting_helper_args(host->pipe, {"--forget", forget->device_id}));
            if (!started) return fail(std::move(started.error()));
            // True leaves the request pending, so the device stays hidden from the list while the
            // elevated copy works.
            return true;
        }
        auto sent = send_hosting_command(services, host->pipe, host_command::Forget{forget->device_id});
        if (!sent) return fail(std::move(sent.error()));
        return false;
    }
    auto change = settings_change(request, host->facts.settings);
    if (!change) return false;
    if (!may_manage) {
        auto started = run_elevated_thread(shared, request, hosting_helper_args(host->pipe, std::move(change->options)));
        if (!started) return fail(std::move(started.error()));
        return true;
    }
    // The command carries the whole settings, so the fields that were not asked for go back as the
    // last poll read them.
    auto sent = send_hosting_command(services, host->pipe, change->settings);
    if (!sent) return fail(std::move(sent.error()));
    return false;
}

}  // namespace

bool accept_hosting_request(HostingShared& shared, const HostingRequest& request) {
    if (is_pending_kind(request)) {
        const std::lock_guard pending_lock(shared.pending_lock);
        // An equal request is already on its way, so this one is neither listed nor queued again.
        if (std::ranges::find(shared.pending, request) != shared.pending.end()) return false;
        // A newer value of a setting replaces the one shown; each still runs in its turn.
        if (!std::holds_alternative<ForgetDevice>(request)) remove_matching_requests(shared.pending, request);
        shared.pending.push_back(request);
        const std::lock_guard view_lock(shared.view_lock);
        // Other states have no summary to change; a later poll that finds the host running lays
        // the list over its answer.
        if (auto* running = std::get_if<host_status::Running>(&shared.view.status)) {
            lay_pending_over(running->summary, shared.pending);
        }
        return true;
    }
    if (std::holds_alternative<SetUp>(request)) {
        const std::lock_guard view_lock(shared.view_lock);
        // Idle, Cancelled and Failed pass, so a set-up that failed can be asked for again.
        if (std::holds_alternative<setup_status::Installing>(shared.view.setup) ||
            std::holds_alternative<setup_status::Installed>(shared.view.setup) ||
            std::holds_alternative<setup_status::Opening>(shared.view.setup)) {
            return false;
        }
        // Set under the same lock as the test, so a second SetUp is refused even before the
        // hosting thread takes up the first.
        shared.view.setup = setup_status::Installing{};
    }
    return true;
}

Status send_hosting_command(const HostingServices& services, std::string_view pipe_name, const HostCommand& command) {
    auto answer = services.send_command(pipe_name, command);
    // Two ways to fail: the exchange itself, or a reply that carries the host's own error.
    if (!answer) return fail(std::move(answer.error()));
    if (answer->error) return fail("the host said: {}", *answer->error);
    return {};
}

Status handle_hosting_request(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request) {
    if (std::holds_alternative<OpenInstalled>(request)) {
        if (auto opened = open_installed_program(shared->services); !opened) return opened;
        // Reached only once the program was opened; on an error the set-up state stays as it was.
        set_setup_status(*shared, setup_status::Opening{});
        return {};
    }
    if (std::holds_alternative<SetUp>(request)) {
        set_setup_status(*shared, setup_status::Installing{});
        start_setup_thread(shared);
        return {};
    }
    auto handled = handle_with_host(shared, request);
    if (!handled) return fail(std::move(handled.error()));
    if (!*handled) {
        // Finished before the poll, because the poll lays the pending list over the host's answer
        // and would otherwise cover it with this request's value.
        finish_hosting_request(*shared, request);
        poll_host_state(*shared);
    }
    return {};
}

void take_up_hosting_request(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request) {
    clear_hosting_error(*shared);
    if (auto handled = handle_hosting_request(shared, request); !handled) {
        // The refused change leaves the list first, so that the poll brings back the host's real
        // value.
        finish_hosting_request(*shared, request);
        poll_host_state(*shared);
        record_hosting_error(*shared, handled.error());
    }
}

}  // namespace corvane::hosting

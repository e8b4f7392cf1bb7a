#include "host_poll.hpp"

#include <algorithm>

#include "corvane/platform/elevator.hpp"
#include "corvane/platform/environment.hpp"
#include "pairing_date.hpp"

namespace corvane::hosting {

namespace {

constexpr std::string_view kServicePipe = "CorvaneHost";
constexpr std::string_view kHostPipeVariable = "CORVANE_HOST_PIPE";
constexpr std::string_view kNoServiceVariable = "CORVANE_TEST_NO_SERVICE";

bool is_pipe_character(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

struct PollResult {
    HostStatus status;
    std::optional<HostFacts> snapshot;
};

HostStatus not_found(const HostingServices& services, bool use_service) {
    if (!use_service) return host_status::NotRunning{};
    host_status::ServiceUnreachable unreachable;
    if (services.why_service_host_is_not_running) unreachable.why = services.why_service_host_is_not_running();
    return unreachable;
}

std::optional<std::string> choose_pipe(const HostingServices& services, bool use_service) {
    if (const auto given = env_text(kHostPipeVariable)) return valid_host_pipe(*given);
    if (use_service) return std::string(kServicePipe);
    return services.user_host_pipe();
}

// What asking a pipe gave: the host's state, else whether a host holds it and did not answer,
// and what is known of that host.
struct Asked {
    std::optional<HostFacts> facts{};
    bool unanswered = false;
    SilentHostFacts silent{};
};

Asked answer_of(const HostingServices& services, const std::optional<std::string>& pipe) {
    if (!pipe) return {};
    auto answer = services.send_command(*pipe, host_command::State{});
    if (!answer) {
        if (!services.did_not_answer || !services.did_not_answer(answer.error())) return {};
        return {.unanswered = true, .silent = services.silent_host ? services.silent_host(*pipe) : SilentHostFacts{}};
    }
    if (answer->error) return {};
    return {.facts = std::move(answer->state)};
}

// A host that answers on the machine's pipe is a host on this PC, whatever this process's view
// of the service (another service manager's, say): asked where the user's own host does not
// answer, unless a pipe was named or the test says there is no service.
bool may_ask_the_machines_pipe(bool use_service) {
    return !use_service && !env_text(kHostPipeVariable) && !env_text(kNoServiceVariable);
}

struct PollAnswer {
    PollResult result;
    std::optional<std::string> pipe;
};

PollAnswer ask_host(const HostingServices& services, std::optional<std::string> pipe, bool use_service) {
    auto asked_at = std::chrono::system_clock::now();
    auto asked = answer_of(services, pipe);
    if (!asked.facts && !asked.unanswered && may_ask_the_machines_pipe(use_service)) {
        asked_at = std::chrono::system_clock::now();
        auto machines = answer_of(services, std::string(kServicePipe));
        if (machines.facts || machines.unanswered) {
            asked = std::move(machines);
            pipe = std::string(kServicePipe);
        }
    }
    // A host that holds its pipe and is silent is there: neither "not running" nor "not set up".
    // Since the host's own mark of when it last could answer, the moment every reader names; or
    // since this question, where that came first (a host too busy to take it) or there is no mark.
    if (asked.unanswered) {
        const host_status::NotAnswering silent{.since = silent_since(asked.silent, asked_at),
                                               .service = asked.silent.service_host};
        return {{silent, std::nullopt}, std::move(pipe)};
    }
    if (!asked.facts) return {{not_found(services, use_service), std::nullopt}, std::move(pipe)};
    auto summary = summary_from(*asked.facts);
    return {{host_status::Running{std::move(summary)}, std::move(asked.facts)}, std::move(pipe)};
}

// The silence goes on from the earliest moment a question of the row named for the same host.
void keep_silent_since(const HostStatus& before, HostStatus& now) {
    const auto* was = std::get_if<host_status::NotAnswering>(&before);
    auto* is = std::get_if<host_status::NotAnswering>(&now);
    if (was != nullptr && is != nullptr && was->service == is->service) is->since = std::min(was->since, is->since);
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
    auto value = platform::environment_text(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> valid_host_pipe(std::string_view name) {
    if (name.size() < kServicePipe.size() || !name.starts_with(kServicePipe)) return std::nullopt;
    if (!std::ranges::all_of(name, is_pipe_character)) return std::nullopt;
    return std::string(name);
}

std::uint8_t running_copy_kind(const HostingServices& services) {
    const auto own = services.own_program_path();
    if (!own) return 1;
    if (!equals_ignoring_ascii_case(own->filename().string(), platform::installed_program_name())) return 2;
    const auto folder = services.program_files_dir();
    if (!folder || !own->has_parent_path()) return 1;
    std::error_code ignored;
    const auto same = std::filesystem::equivalent(own->parent_path(), *folder, ignored);
    return same || own->parent_path().lexically_normal() == folder->lexically_normal() ? 0 : 1;
}

HostSummary summary_from(const HostFacts& facts) {
    HostSummary summary{
        .host_name = facts.host_name,
        .service_error = facts.service_error,
        .connected_client = facts.connected_client,
        .privacy_problem = facts.privacy_problem,
        .paired_problem = facts.paired_problem,
        .idle_minutes = facts.settings.idle_minutes,
        .cover_screens = facts.settings.cover_screens,
        .can_cover = facts.can_cover,
        .lock_when_ended = facts.settings.lock_when_ended,
        .as_service = facts.as_service,
        .service_connected = facts.service_connected,
        .may_manage = facts.may_manage,
    };
    for (const auto& device : facts.paired) {
        summary.devices.push_back(HostDevice{
            .device_id = device.device_id,
            .name = device.name,
            .paired = device.paired_at ? paired_date_text(*device.paired_at) : std::nullopt,
            .not_saved = device.not_saved,
        });
    }
    return summary;
}

void poll_host_state(HostingShared& shared) {
    const auto& services = shared.services;
    const bool use_service = services.service_installed() && !env_text(kNoServiceVariable);
    auto [result, pipe] = ask_host(services, choose_pipe(services, use_service), use_service);

    if (auto* running = std::get_if<host_status::Running>(&result.status)) {
        const std::lock_guard lock(shared.pending_lock);
        lay_pending_over(running->summary, shared.pending);
    }
    {
        const std::lock_guard lock(shared.pipe_name_lock);
        shared.pipe_name = pipe;
    }
    {
        const std::lock_guard lock(shared.snapshot_lock);
        shared.snapshot = std::move(result.snapshot);
    }
    const std::uint8_t other_copy = running_copy_kind(services) == 2 ? (use_service ? 2 : 1) : 0;
    bool changed = false;
    {
        const std::lock_guard lock(shared.view_lock);
        const auto before = shared.view;
        keep_silent_since(before.status, result.status);
        shared.view.status = std::move(result.status);
        shared.view.other_copy = other_copy;
        changed = !(before == shared.view);
    }
    if (changed) wake_window(shared);
}

}  // namespace corvane::hosting

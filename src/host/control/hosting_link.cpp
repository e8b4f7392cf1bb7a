/*
 * Connects the hosting side's commands and answers to the control pipe, and fills the table
 * through which that side reaches a host. A command is translated to the pipe's own type and sent,
 * and the snapshot in the reply is cut down to `HostFacts`, so that callers do not depend on the
 * pipe's records.
 */
#include "corvane/host/hosting_link.hpp"

#include "control/control_client.hpp"
#include "control/control_pipe.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/service_host_end.hpp"
#include "corvane/platform/services.hpp"

namespace corvane::host {

namespace {

// Each alternative needs its own branch, since no return follows them. The disconnect and pairing
// commands carry `Asker::Window` as the one who asks.
Command host_command_of(const hosting::HostCommand& command) {
    return std::visit(
        [](const auto& asked) -> Command {
            using Asked = std::decay_t<decltype(asked)>;
            if constexpr (std::is_same_v<Asked, hosting::host_command::State>) return command::State{};
            if constexpr (std::is_same_v<Asked, hosting::host_command::Disconnect>) return command::Disconnect{.by = Asker::Window};
            if constexpr (std::is_same_v<Asked, hosting::host_command::ShowPairing>) return command::ShowPairing{.by = Asker::Window};
            if constexpr (std::is_same_v<Asked, hosting::host_command::Forget>) return command::Forget{asked.device_id};
            if constexpr (std::is_same_v<Asked, hosting::host_command::Settings>) {
                // Passed by position, so the order must match the members of `Settings`;
                // `facts_of` fills its settings by position too.
                return command::Settings{Settings{asked.cover_screens, asked.lock_when_ended, asked.idle_minutes}};
            }
        },
        command);
}

// The session is reduced to its client's name, so a name that is present is the sign of a
// connected client. The pairing link, the pending request and the log are not passed on.
hosting::HostFacts facts_of(const Snapshot& snapshot) {
    hosting::HostFacts facts{
        .host_name = snapshot.host_name,
        .service_error = snapshot.service_error,
        .connected_client = snapshot.session ? std::optional(snapshot.session->client_name) : std::nullopt,
        .privacy_problem = snapshot.privacy_problem,
        .paired_problem = snapshot.paired_problem,
        .settings = {snapshot.settings.cover_screens, snapshot.settings.lock_when_ended, snapshot.settings.idle_minutes},
        .can_cover = snapshot.can_cover,
        .as_service = snapshot.as_service,
        .service_connected = snapshot.service_connected,
        .may_manage = snapshot.may_manage,
    };
    for (const auto& device : snapshot.paired) {
        facts.paired.push_back({device.device_id, device.name, device.paired_at, device.not_saved});
    }
    return facts;
}

Result<hosting::HostAnswer> send_to_host(std::string_view pipe_name, const hosting::HostCommand& command) {
    auto reply = send_control_command(pipe_name, host_command_of(command));
    // A failure here is one of the exchange itself; a host's refusal comes as `reply->error`
    // inside a successful result, together with the state.
    if (!reply) return fail(std::move(reply.error()));
    return hosting::HostAnswer{std::move(reply->error), facts_of(reply->state)};
}

// Only a folder that already holds an identity is read, so that looking never makes one.
std::optional<std::string> user_host_pipe() {
    const auto app_data = platform::known_folder(platform::KnownFolder::RoamingAppData);
    if (!app_data) return std::nullopt;
    const auto folder = folder_if_identity(product_host_folder(*app_data));
    if (!folder) return std::nullopt;
    const auto state = user_state_dir(std::nullopt, "host");
    if (!state) return std::nullopt;
    // The pipe's name is built from the device id, so the identity must be loaded first; a failure
    // at any step gives none, without its reason.
    const auto identity = load_identity(*state);
    if (!identity) return std::nullopt;
    return pipe_name(false, identity->device_id().text());
}

}  // namespace

// `elevator` and `own_process_id` are filled with the results of calls made here, while an entry
// such as `service_installed` asks anew each time it is called.
hosting::HostingServices hosting_services() {
    return hosting::HostingServices{
        .send_command = send_to_host,
        .user_host_pipe = user_host_pipe,
        .service_installed = [] { return platform::service_installed(); },
        .program_files_dir = program_files_dir,
        .own_program_path = platform::own_program_path,
        .elevator = platform::system_elevator(),
        .start_program = platform::start_process,
        .own_process_id = platform::current_process_id(),
        .did_not_answer = did_not_answer,
        .silent_host = silent_host,
        .why_service_host_is_not_running = []() -> std::optional<std::string> {
            const auto end = platform::service_host_end();
            if (!end) return std::nullopt;
            return platform::host_end_text(*end);
        },
    };
}

}  // namespace corvane::host

#include <thread>

#include <fmt/format.h>

#include "control/control_pipe.hpp"
#include "corvane/host/control_client.hpp"
#include "corvane/host/install_commands.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/host/update_places.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/elevator.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "corvane/platform/named_mutex.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/service_host_end.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/sign_in_entry.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/update_folder.hpp"
#include "program/install_steps.hpp"

namespace corvane::host {

namespace {

// Gives the service's host, which ends with the service, time to let go of its files.
constexpr auto kServiceEndWait = std::chrono::milliseconds(500);

void remove_service_state(const std::filesystem::path& program_folder, std::ostream& out) {
    const auto state = join_path(program_folder, "state");
    std::error_code code;
    const auto removed = std::filesystem::remove_all(state, code);
    if (code) {
        out << fmt::format("Could NOT remove its identity, paired devices and logs in {} ({}): delete that folder yourself.\n",
                           state.string(), platform::system_error(code));
    } else if (removed > 0) {
        out << fmt::format("Removed its identity, paired devices and logs: {}\n", state.string());
    }
}

void remove_service_programs(const std::filesystem::path& program_folder, std::ostream& out) {
    const auto own = platform::own_program_path();
    for (const auto& name : {installed_program_name(), earlier_program_name()}) {
        const auto file = join_path(program_folder, name);
        if (own && same_path(*own, file) && !platform::running_program_removable()) {
            out << fmt::format("Its program is this one, which cannot remove itself: delete {} yourself.\n",
                               program_folder.string());
            continue;
        }
        std::error_code code;
        if (std::filesystem::remove(file, code)) {
            out << fmt::format("Removed its program: {}\n", file.string());
        } else if (code && code != std::errc::no_such_file_or_directory) {
            out << fmt::format("Could NOT remove its program {} ({}): delete it yourself.\n", file.string(),
                               platform::system_error(code));
        }
    }
}

// What the service's host left on the machine beside its state: the copies of the desktops'
// cookies it showed, and its control pipe's socket and lock (with their folder once empty).
void remove_service_leftovers() {
    platform::remove_system_cookie_copies();
    // The name a killed host on the service's identity held.
    platform::remove_unheld_named_mutexes(platform::MutexScope::Machine);
    // What a killed service noted of its host's end.
    platform::forget_service_host_end();
    platform::remove_stale_pipe(control_pipe_address(kServicePipeName));
}

// What the user's host and its tray left in the user's pipe folder when they were ended by force
// (as end_other_copies ends them, or a kill before): the pipe's socket and lock, the tray's lock.
// A host or tray that still runs (of another system root) keeps what it holds.
void remove_user_host_leftovers() {
    platform::remove_unheld_named_mutexes();
    platform::remove_stale_user_pipes();
}

}  // namespace

Status uninstall(std::ostream& out) {
    const auto service_removed = platform::uninstall_service();
    if (!service_removed) return fail(service_removed.error());
    const auto entry_removed = platform::remove_sign_in_entry(kSignInEntryName);
    end_other_copies(std::nullopt);
    remove_start_menu_shortcut(true);
    remove_start_menu_shortcut(false);
    if (!*service_removed && entry_removed && *entry_removed) {
        remove_user_host_leftovers();
        out << "Corvane Host is stopped and no longer starts at sign-in. Paired devices are kept.\n";
        return {};
    }
    if (!*service_removed) {
        out << "Corvane Host was not installed here: there was no system service and no sign-in entry to remove.\n";
        return {};
    }

    out << "Corvane Host is stopped and its system service is removed.\n";
    out.flush();
    std::this_thread::sleep_for(kServiceEndWait);
    const auto program_folder = program_files_dir();
    if (!program_folder) return fail(program_folder.error());
    remove_service_state(*program_folder, out);
    remove_service_programs(*program_folder, out);
    update::remove_update_leftovers(*program_folder);
    // The service's answers to users' updates, in the machine's runtime folder.
    if (const auto answers = update_places().answers_folder()) (void)platform::remove_unfollowed(*answers);
    remove_service_leftovers();
    (void)platform::remove_elevated_windows();
    std::error_code ignored;
    std::filesystem::remove(join_path(*program_folder, "setup.log"), ignored);
    if (std::filesystem::is_empty(*program_folder, ignored) && !ignored) std::filesystem::remove(*program_folder, ignored);
    out << "Devices paired with the service can no longer connect: remove this PC in their apps.\n"
           "A host you start yourself from now on uses your own state (~/.config/Corvane/host).\n";
    return {};
}

}  // namespace corvane::host

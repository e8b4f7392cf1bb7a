/*
 * Runs the self-update loop on a detached thread that shares one state object with the tray, which
 * writes into it whether the host is idle and reads its menu's update line from it. Once the loop
 * returns, the restart is posted to the user interface thread, the only one that may touch the
 * tray's state.
 */
#include "tray_update.hpp"

#include "corvane/base/thread_name.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/link/default_service.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/update/program_place.hpp"
#include "corvane/update/update_check.hpp"
#include "tray_window.hpp"

namespace corvane::tray {

std::shared_ptr<update::UpdateState> start_tray_update_check(std::shared_ptr<platform::UiPoster> poster) {
    // A failed folder lookup does not stop the check: it is passed on as an empty optional.
    const auto folder = host::program_files_dir();
    const std::optional<std::filesystem::path> install_folder = folder ? std::optional(*folder) : std::nullopt;
    auto source = update::update_source(link::kDefaultServiceUrl);
    if (!source) return nullptr;
    auto program = platform::own_program_path();
    if (!program) return nullptr;
    if (update::installed_program_state(*program, install_folder) == update::ProgramPlace::OtherName) return nullptr;

    // Owned by both sides, so it outlives whichever lets go first.
    auto state = std::make_shared<update::UpdateState>();
    const update::CheckPlace place{.program = std::move(*program), .install_folder = install_folder};
    try {
        // Not joined: it ends with the process, or after it asked the tray to start again.
        start_thread("corvane-self-update", [state, source = std::move(*source), place, poster = std::move(poster)] {
            update::update_loop(state, source, place, update::system_check_clock());
            (void)post_tray_message(*poster, message::Restart{});
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return state;
}

}  // namespace corvane::tray

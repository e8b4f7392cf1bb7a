/*
 * Runs the self-update on a detached thread beside the window. start_update_check goes through the
 * conditions and gives the thread its own copy of the inputs; update_check_loop then checks and
 * waits by turns until a check reports a new program, starts that program and ends this process.
 * The thread and the window share one UpdateState. Clock and restart are passed into the loop, so
 * it touches neither the real time nor the process by itself.
 */
#include "window/update_check.hpp"

#include <cstdlib>
#include <thread>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "window/app.hpp"

namespace corvane::client {

namespace {

constexpr std::uint8_t kOtherProgramName = 2;

class SystemUpdateClock final : public UpdateClock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

// _Exit runs no destructors or exit handlers, so the detached thread can end the process while
// others still work.
UpdateRestart system_restart() {
    return UpdateRestart{
        .start_program =
            [](const std::filesystem::path& program, const std::vector<std::string>& args) {
                return platform::start_process(platform::ProcessCommand{
                           .program = program, .args = args, .no_window = true, .null_stdio = true})
                    .has_value();
            },
        // The new program opens its own window; this one goes at once.
        .end_process = [] { std::_Exit(0); },
    };
}

}  // namespace

void wait_for_next_check(UpdateClock& clock) {
    const auto first = clock.now();
    for (;;) {
        clock.sleep(kUpdateClockLook);
        const auto now = clock.now();
        // Time the computer spends asleep counts: after a check at 10:00 and a sleep from 11:00 to
        // 17:00, the next look sees 7 hours and returns. A clock set back returns at once instead
        // of adding to the wait.
        if (now < first || now - first >= kUpdateInterval) return;
    }
}

void update_check_loop(const UpdateLoopInputs& inputs, const UpdateCheck& check, UpdateClock& clock,
                       const UpdateRestart& restart) {
    // One variable for all checks of this run; it starts empty and is lost at a restart.
    std::optional<std::uint64_t> refused_build;
    for (;;) {
        const auto checked = check(*inputs.state, inputs.source, inputs.program, inputs.install_folder, refused_build);
        if (!checked) {
            update::set_update_status(*inputs.state, update::update_status::Failed{checked.error().chain_text()});
        } else if (*checked) {
            break;
        }
        // A failed check waits the full interval too.
        wait_for_next_check(clock);
    }
    // When the new program cannot start, the window stays with the status the check left; the
    // new program is in place for the next start.
    if (restart.start_program(inputs.program, inputs.restart_args)) restart.end_process();
}

std::shared_ptr<update::UpdateState> start_update_check(std::string_view service_url,
                                                        const std::optional<std::filesystem::path>& install_folder,
                                                        std::vector<std::string> restart_args,
                                                        const std::optional<UpdateCheckParts>& parts) {
    if (!parts) {
        log::debug(kWindowLog, "update check: not in this build, so no update check runs");
        return nullptr;
    }
    auto source = update::update_source(service_url);
    if (!source) {
        log::debug(kWindowLog, "update check: this build has no update source, so no update check runs");
        return nullptr;
    }
    auto program = platform::own_program_path();
    if (!program) return nullptr;
    if (parts->installed_state(*program, install_folder) == kOtherProgramName) return nullptr;

    auto state = std::make_shared<update::UpdateState>();
    UpdateLoopInputs inputs{
        .source = std::move(*source),
        .program = std::move(*program),
        .install_folder = install_folder,
        .restart_args = std::move(restart_args),
        .state = state,
    };
    try {
        // The thread outlives this call, so it owns all it uses.
        auto thread = start_thread("corvane-self-update", [inputs = std::move(inputs), check = parts->check] {
            SystemUpdateClock clock;
            update_check_loop(inputs, check, clock, system_restart());
        });
        // It lives as long as the process, or ends it.
        thread.detach();
    } catch (const std::system_error&) {
        // Without a thread the program goes on, just without update checks.
        return nullptr;
    }
    return state;
}

}  // namespace corvane::client

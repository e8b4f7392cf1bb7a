#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/client/client_main.hpp"
#include "corvane/update/update_source.hpp"
#include "corvane/update/update_state.hpp"

// The window's self-update thread "corvane-self-update": a check of the update feed at start and
// then every 6 hours of wall-clock time, and a restart of the program once a newer one is in
// place. The check itself comes from the self-update's code, handed in where this build has it.
namespace corvane::client {

// The wall clock the loop reads and its sleeps; tests move their own.
class UpdateClock {
public:
    virtual ~UpdateClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual void sleep(std::chrono::seconds duration) = 0;
};

inline constexpr std::chrono::hours kUpdateInterval{6};
inline constexpr std::chrono::seconds kUpdateClockLook{60};

struct UpdateLoopInputs {
    update::UpdateSource source;
    std::filesystem::path program;
    std::optional<std::filesystem::path> install_folder;
    std::vector<std::string> restart_args;
    std::shared_ptr<update::UpdateState> state;
};

// How the loop ends after an install: the program started again with the restart arguments
// (true when it started), then this process ended.
struct UpdateRestart {
    std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)> start_program;
    std::function<void()> end_process;
};

// The thread's body: returns only when a replaced program could not be started again.
void update_check_loop(const UpdateLoopInputs& inputs, const UpdateCheck& check, UpdateClock& clock,
                       const UpdateRestart& restart);

// Waits until the wall clock reads 6 hours or more after now, or earlier than now (it was set
// back), looking every 60 s.
void wait_for_next_check(UpdateClock& clock);

// Starts the thread when this build has a check, the update source can be made for the service,
// the program's own path is known and the program file has the installed program's name; gives
// the status it shares with the window, or none when no check runs.
std::shared_ptr<update::UpdateState> start_update_check(std::string_view service_url,
                                                        const std::optional<std::filesystem::path>& install_folder,
                                                        std::vector<std::string> restart_args,
                                                        const std::optional<UpdateCheckParts>& parts);

}  // namespace corvane::client

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/elevator.hpp"
#include "hosting_shared.hpp"

// What the controller starts: copies of this program with an administrator's rights (the
// tray's one-shot modes and the hidden `setup`), the pairing window and the installed program.
namespace corvane::hosting {

using platform::ElevatedOutcome;

inline constexpr std::string_view kNotElevatable = "not something to start an administrator's program with";

// "tray", the options in order, "--pipe", the pipe name.
std::vector<std::string> hosting_helper_args(std::string_view pipe_name, std::vector<std::string> options);

// The installed program: the service's program folder with the program's file name.
Result<std::filesystem::path> installed_program_path(const HostingServices& services);

// What elevated copies and the pairing window run: the installed program when this file is
// named otherwise and the installed one exists, else this program.
Result<std::filesystem::path> elevated_program(const HostingServices& services);

// Starts the program with an administrator's rights and these words, waiting for its end when
// asked. The test settings stand in for the prompt: CORVANE_TEST_ELEVATE "fail" is an exit
// with code 1, any other value (but "run", which the elevator itself follows) and
// CORVANE_TEST_NO_SERVICE a declined prompt. Words hold only '-', digits and ASCII letters, so
// no quoting or shell ever comes near them.
Result<ElevatedOutcome> run_elevated(const HostingServices& services, const std::filesystem::path& program,
                                     const std::vector<std::string>& words, bool wait);

// Hands the request to the thread "corvane-hosting-elevated", which runs the elevated copy,
// waits, finishes the request and polls.
Status run_elevated_thread(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request,
                           std::vector<std::string> words);

// The pairing window, as this user, not waited for.
Status open_pairing_window(const HostingServices& services, const std::vector<std::string>& words);

// The installed program, in its own folder, not waited for.
Status open_installed_program(const HostingServices& services);

// How a set-up ended when it did not succeed.
namespace setup_end {
struct Cancelled {};
struct Failed {
    std::string text;
};
}  // namespace setup_end
using SetupEnd = std::variant<std::monostate, setup_end::Cancelled, setup_end::Failed>;

// Runs `setup` elevated for this window and reads what went wrong from its fresh `setup.log`.
SetupEnd run_setup_elevated(const HostingServices& services);

// The failure text of a set-up that ended with this code and left this log (empty when there
// is no fresh one).
std::string setup_failure_text(std::string_view log, std::uint32_t code);

// Starts the thread "corvane-setup", which sets the service up and opens the installed program.
void start_setup_thread(const std::shared_ptr<HostingShared>& shared);

}  // namespace corvane::hosting

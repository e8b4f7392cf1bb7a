#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/base/error.hpp"

// Starting a copy of a program with an administrator's rights, after the system has asked the
// person at the PC for consent. Windows asks through its consent prompt; Linux through polkit's
// pkexec and whatever authentication agent the desktop runs.
namespace corvane::platform {

namespace elevated_outcome {
// The person declined, or no start was made at all.
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// Waited for; this is how it ended.
struct Exited {
    std::uint32_t code = 0;
    friend bool operator==(const Exited&, const Exited&) = default;
};
// Started and not waited for.
struct Started {
    friend bool operator==(const Started&, const Started&) = default;
};
}  // namespace elevated_outcome
using ElevatedOutcome = std::variant<elevated_outcome::Cancelled, elevated_outcome::Exited, elevated_outcome::Started>;

class Elevator {
public:
    virtual ~Elevator() = default;
    // Starts the program with these words, with no console and its standard streams on nothing,
    // and waits for its end when asked. The words reach it as they are, never through a shell.
    // An error carries the system's reason why no start was made. Not waited for, it returns
    // once the prompt was answered and the copy has run its first moments: a copy that ended
    // at its start with a failure (a window that could not reach its desktop) is an error too.
    virtual Result<ElevatedOutcome> run_elevated(const std::filesystem::path& program,
                                                 const std::vector<std::string>& words, bool wait) = 0;
};

// The system's elevator. On Linux: pkexec where polkit runs, else one that says there is none.
// With CORVANE_TEST_ELEVATE set to "run", a simulated one that starts the program for real
// with this process's own rights and the environment pkexec would give it (DISPLAY and
// XAUTHORITY only where polkit's action for the program allows a GUI), so that tests see what
// an elevated copy was told and did.
std::shared_ptr<Elevator> system_elevator();

// What the running program's file is called where it is installed ("corvane" here).
std::string_view installed_program_name();

// Lets the elevated copies of the installed program show their windows on the desktop of the
// person who asked. Windows' consent prompt leaves the desktop to the program; pkexec clears
// DISPLAY and XAUTHORITY unless polkit's action for the program allows a GUI, so the service's
// installation writes that action into polkit's folder (nothing when polkit is not installed).
Status allow_elevated_windows(const std::filesystem::path& program);

// Takes that back; nothing when it is not there.
Status remove_elevated_windows();

}  // namespace corvane::platform

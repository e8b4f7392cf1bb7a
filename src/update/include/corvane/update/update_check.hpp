#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/update/update_source.hpp"
#include "corvane/update/update_state.hpp"

// One pass of the self-update check of a window or a tray, and the loop of its thread
// "corvane-self-update": a pass at start, then one every 6 hours of wall-clock time.
namespace corvane::update {

// The clock and the sleeps of the check; tests pass their own.
class CheckClock {
public:
    virtual ~CheckClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The system's clock and sleeps.
CheckClock& system_check_clock();

inline constexpr std::chrono::hours kCheckInterval{6};
inline constexpr std::chrono::seconds kCheckClockLook{60};
inline constexpr std::chrono::seconds kGoAheadLook{1};

struct CheckPlace {
    std::filesystem::path program{};
    std::optional<std::filesystem::path> install_folder{};
    // This program's build number; a newer release has a greater one.
    std::uint64_t this_build = build_number();
};

// One pass: fetches and verifies the manifest (a failure there is silent: the status stays as it
// was), downloads and checks a newer release, shows "Update to {}", waits for the holder's
// go-ahead (`idle` or `install_now`), installs it and, unless the person asked, waits for `idle`
// again before it answers true. A release whose install failed becomes `last_failed` and is not
// tried again by this thread. Errors after a release is chosen read "Corvane {} was not installed".
Result<bool> run_update_check(UpdateState& state, const UpdateSource& source, const CheckPlace& place,
                              std::optional<std::uint64_t>& last_failed, CheckClock& clock);

// The thread's body: passes until one installed a build (then it returns), a failed pass shown
// as `Failed`, 6 hours of wall-clock time between passes (a clock set back ends the wait).
void update_loop(const std::shared_ptr<UpdateState>& state, const UpdateSource& source, const CheckPlace& place,
                 CheckClock& clock);

// Waits until the clock reads 6 hours or more after now, or earlier than now, looking every 60 s.
void wait_for_next_pass(CheckClock& clock);

}  // namespace corvane::update

/*
 * Looks for a newer release at intervals, downloads it, waits for a moment to install it, and ends
 * once one is installed. `update_loop` runs one `run_update_check` per pass and sleeps between
 * passes; an error from a pass becomes the Failed status and the loop goes on. The shared
 * `UpdateState` carries the status out and the idle and install-now flags in. Time passes through
 * `CheckClock`, so another clock can drive the waits.
 */
#include "corvane/update/update_check.hpp"

#include <thread>

#include <fmt/format.h>

#include "corvane/update/install_update.hpp"
#include "corvane/update/program_place.hpp"
#include "corvane/update/update_feed.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

class SystemCheckClock final : public CheckClock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Errors are dropped, so a folder that cannot be removed does not change the result of the pass.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

CheckClock& system_check_clock() {
    static SystemCheckClock clock;
    return clock;
}

Result<bool> run_update_check(UpdateState& state, const UpdateSource& source, const CheckPlace& place,
                              std::optional<std::uint64_t>& last_failed, CheckClock& clock) {
    auto folder = update_download_path();
    if (!folder) return fail(std::move(folder.error()));

    // A failed look at the feed is silent: the person cannot act on it.
    auto found = fetch_manifest(source, *folder, place.this_build);
    // Only a feed that was read and offers nothing sets Quiet; a failed look leaves the earlier
    // status standing.
    if (!found || !*found) {
        remove_folder(*folder);
        if (found) set_update_status(state, update_status::Quiet{});
        return false;
    }
    const Release release = std::move(**found);
    // After build 41 failed, a feed still offering 41 ends the pass here with the status
    // untouched, while 42 goes on. An empty `last_failed` equals no build.
    if (last_failed == release.build) {
        remove_folder(*folder);
        return false;
    }
    const auto not_installed = [&](Error error) -> Result<bool> {
        remove_folder(*folder);
        return fail(std::move(error).context(fmt::format("Corvane {} was not installed", release.version)));
    };

    const auto where = installed_program_state(place.program, place.install_folder);
    if (where == ProgramPlace::OtherName) {
        last_failed = release.build;
        return not_installed(Error(fmt::format("{} is not an installed {}: it is not replaced", place.program.string(),
                                               program_file_name())));
    }
    if (where == ProgramPlace::Installed && !release.sig) {
        last_failed = release.build;
        return not_installed(Error("this release has no service signature: the Corvane service would not install it"));
    }
    // Unlike the refusals above, a failed download leaves `last_failed` alone, so the next pass
    // tries the same build again.
    auto downloaded = download_artifact(source, release, *folder);
    if (!downloaded) return not_installed(std::move(downloaded.error()));

    set_update_status(state, update_status::Available{release.version});
    bool asked = false;
    while (!state.idle.load()) {
        clock.sleep(kGoAheadLook);
        // The exchange takes the request as it reads it, so one request starts one install.
        if (state.install_now.exchange(false)) {
            asked = true;
            break;
        }
    }
    set_update_status(state, update_status::Updating{release.version});
    if (auto installed = install_update(release, *downloaded, place.program, place.install_folder); !installed) {
        last_failed = release.build;
        return not_installed(std::move(installed.error()));
    }
    // The restart, too, waits until it disturbs nobody, unless the person asked for it.
    if (!asked) {
        while (!state.idle.load()) clock.sleep(kGoAheadLook);
    }
    remove_folder(*folder);
    set_update_status(state, update_status::Updated{release.version});
    return true;
}

void wait_for_next_pass(CheckClock& clock) {
    const auto first = clock.now();
    for (;;) {
        clock.sleep(kCheckClockLook);
        const auto now = clock.now();
        // A clock set back also ends the wait: begun at 12:00 and set to 11:50, it returns at the
        // next look instead of lasting ten minutes longer.
        if (now < first || now - first >= kCheckInterval) return;
    }
}

void update_loop(const std::shared_ptr<UpdateState>& state, const UpdateSource& source, const CheckPlace& place,
                 CheckClock& clock) {
    // Kept across passes but not beyond this loop: a new loop tries a failed build again.
    std::optional<std::uint64_t> last_failed;
    for (;;) {
        const auto checked = run_update_check(*state, source, place, last_failed, clock);
        if (!checked) {
            set_update_status(*state, update_status::Failed{checked.error().chain_text()});
        } else if (*checked) {
            return;
        }
        wait_for_next_pass(clock);
    }
}

}  // namespace corvane::update

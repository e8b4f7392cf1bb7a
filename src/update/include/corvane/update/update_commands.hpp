#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/update/update_folder.hpp"

// The two commands of the service's signed-update path: `update PROGRAM [SIGNATURE-FILE]`, run by
// any user, hands a build to the service and waits for its answer; `finish-update`, started by
// the service's watcher from the earlier program file, starts the service on the new program and
// puts the earlier one back when the new one does not keep the service running.
namespace corvane::update {

struct UpdateCommandParts {
    UpdatePlaces places{};
    std::function<bool()> service_installed{};
    // Whether the service reports that it runs: what the person is told when no answer came.
    std::function<bool()> service_running{};
    std::function<std::chrono::steady_clock::time_point()> now{};
    std::function<void(std::chrono::milliseconds)> sleep{};
    std::chrono::milliseconds answer_limit{std::chrono::seconds(120)};
    // How long the answer is still waited for once the program before the update is seen back in
    // place under a running service, after the update was seen on its way: the answer may be what
    // could not be written, and what is known is said then.
    std::chrono::milliseconds answer_after_put_back{std::chrono::seconds(15)};
    std::chrono::milliseconds poll{500};
};

// The system's parts, with the folders the caller knows.
UpdateCommandParts system_update_command_parts(UpdatePlaces places);

// Checks the signature file's form and the program's SHA-256, hands both to the service's drop
// folder (the signature last, whole, under its final name) and prints the service's answer.
Status update_command(Words args, const UpdateCommandParts& parts, std::FILE* out);

struct FinishUpdateParts {
    UpdatePlaces places{};
    // The path it was started from: the earlier program's.
    std::function<Result<std::filesystem::path>()> own_program_path{};
    std::function<bool()> runs_as_local_system{};
    // Waits for the service's stop: true once it has stopped, false when the limit passed first
    // or the function given says at a poll that the wait is over.
    std::function<Result<bool>(std::chrono::milliseconds, const std::function<bool()>&)> wait_for_service_stop{};
    // Starts the service on the program file (the installed one) and holds it: whether it keeps
    // running that very file (platform::ServiceOperations::start_service_for_update).
    std::function<Result<bool>(std::chrono::milliseconds, const std::filesystem::path&)> start_service_for_update{};
    // Whether the service reports that it runs: one that does not is not stopped for a roll-back (it
    // is, whatever it does, when this is empty).
    std::function<bool()> service_running{};
    std::function<Status()> stop_service{};
    std::function<Status()> start_service_again{};
    // Hands the work to a process of its own, which does it should this one end before the hold
    // that it gives goes (platform::EarlyEndGuard).
    std::function<Result<std::shared_ptr<void>>(std::function<void()> work)> guard_early_end{};
    // What that process does: starts `finish-update` again from that program file (the earlier
    // program's), not waited for; it goes on from where the update stopped.
    std::function<Status(const std::filesystem::path&)> finish_again{};
    // Whether this process runs that program file: the very file, not only one of that name.
    std::function<bool(const std::filesystem::path&)> runs_program_file{};
    // The word to whoever started this process, through its standard output (the watcher reads it
    // from a pipe): this `finish-update` is there for the update, its guard running. It needs no
    // disk, so a full one does not keep the service from being asked to stop.
    std::function<Status(std::string_view)> tell_starter{};
    // Whether whoever started it has gone (the service's process, killed, say): nobody is left to
    // ask the service to stop, and it is asked here instead.
    std::function<bool()> starter_gone{};
    std::chrono::milliseconds stop_limit{std::chrono::seconds(60)};
    // How long a stop asked for is still waited for once the new program went back for a service
    // that did not stop within `stop_limit`, before the service is started again.
    std::chrono::milliseconds late_stop_limit{std::chrono::minutes(5)};
    std::chrono::milliseconds hold{std::chrono::seconds(10)};
    // Between tries to put the earlier program back: a full or failing disk may take the next. The
    // pauses grow, doubling, to `most_put_back_pause`; a put-back that a `finish-update` before
    // this one left waits first, longer at each start, so that a fault that passes (a disk that
    // frees, a device that comes back) is still followed by a try.
    std::chrono::milliseconds put_back_pause{std::chrono::seconds(5)};
    std::chrono::milliseconds most_put_back_pause{std::chrono::minutes(5)};
    // How it waits those pauses (the system's sleep when empty).
    std::function<void(std::chrono::milliseconds)> sleep{};
};

FinishUpdateParts system_finish_update_parts(UpdatePlaces places);

struct SettleUpdateParts {
    UpdatePlaces places{};
    // The path it was started from: the earlier program's.
    std::function<Result<std::filesystem::path>()> own_program_path{};
    std::function<bool()> runs_as_local_system{};
    // Starts a `finish-update` of its own from the earlier program, not waited for (no `finish-update`
    // is started when empty).
    std::function<Status(const std::filesystem::path& earlier)> start_finish{};
    // While the start is held, the program folder is looked at again after pauses that grow,
    // doubling, from `first_pause` to `most_pause`; after `hold_limit` the start is let go (the
    // service manager ends a held start long before: systemd after 90 s, a failed start that it
    // starts again after its restart delay).
    std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
    std::chrono::milliseconds most_pause{std::chrono::seconds(15)};
    std::chrono::milliseconds hold_limit{std::chrono::minutes(30)};
    std::function<std::chrono::steady_clock::time_point()> now{};
    std::function<void(std::chrono::milliseconds)> sleep{};
};

SettleUpdateParts system_settle_update_parts(UpdatePlaces places);

// What the service manager runs before each start of the service: the earlier program (which has
// run the service before, unlike a new one an update put in place) with `settle-update`. Beside
// the installed program at that path.
std::string service_start_first(const std::filesystem::path& installed);

// Before the service starts: an update left unsettled, with nobody at work on it (a power cut
// killed `finish-update`, its guard and the service at once), gives the installed name back to the
// earlier program, which this process runs, so that the service starts on a program that has run
// it before; its watcher then takes the update up (update_recovery.hpp). While a new program that
// has not proven itself holds the installed name, the earlier one whole beside it, this does not
// end: the service manager, which ignores this step's failure, ends a step that takes too long and
// fails the start, which never runs that program. Errors are logged: nobody but the log sees them.
Status settle_update(const SettleUpdateParts& parts);

// Finishes the update the watcher recorded as pending, one `finish-update` at a time: waits for
// the service to stop, starts it on the new program and answers "installed", or puts the earlier
// program back and answers "rolled-back". Each step is recorded before it is taken and can be
// taken again, and a guard process starts `finish-update` again should this one end on the way:
// the installed program's name holds a whole program at every step, and what an ended
// `finish-update` left is finished by the next. Without a pending update it does nothing.
Status finish_update(const FinishUpdateParts& parts);

}  // namespace corvane::update

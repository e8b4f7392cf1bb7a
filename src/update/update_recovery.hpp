#pragma once

#include <filesystem>
#include <functional>

#include "corvane/base/error.hpp"
#include "corvane/update/update_folder.hpp"
#include "pending_update.hpp"

// Taking up an update that a crash or a power cut left unsettled: its pending record
// (pending_update.hpp) and the program files it names. None of it lives only in the program that
// is being tried: a power cut kills `finish-update`, its guard and the service at once, and the
// next start runs whatever holds the installed name.
//
//   before every start of the service   the service manager first runs the earlier program (which
//                                       has run the service before) with `settle-update`: with an
//                                       update unsettled and nobody at work on it, the earlier
//                                       program goes back under the installed name, so that the
//                                       service's start runs a program that has proven itself; a
//                                       new program whose check was cut short waits beside it to
//                                       be tried again
//   at the service's start              its watcher takes the record up from the step it names:
//                                       `finish-update` started again to try the new program or to
//                                       finish the put-back, or, the earlier program back under a
//                                       service that runs it, only the answer left
//   `finish-update`                     puts the earlier program back the same way
namespace corvane::update {

// Where the program files of an update are: the installed program, the earlier one kept beside it
// (which `finish-update` runs from and puts back), and the new one staged beside it.
struct ProgramFiles {
    std::filesystem::path installed;
    std::filesystem::path earlier;
    std::filesystem::path fresh;
};
Result<ProgramFiles> program_files_of(const std::filesystem::path& installed);

// What taking an update up works with.
struct PendingWork {
    std::filesystem::path host_folder;
    UpdatePlaces places{};
    // Starts `finish-update` from the earlier program, not waited for.
    std::function<Status(const std::filesystem::path& earlier)> start_finish{};
    // Whether the service's process runs that very program file.
    std::function<bool(const std::filesystem::path&)> runs_program_file{};
};

// From the pending record on: the number recorded, the earlier program kept, `finish-update`
// started, the new program put in place. Each step can be done again; a failure before the new
// program is in place leaves the installed one and forgets the update. `Staged`: the new program
// was just staged and checked, and the installed one is another; `Again`: whatever a crash left,
// looked at anew.
enum class Placement { Staged, Again };
Status place_update(const PendingWork& work, const PendingUpdate& pending, const ProgramFiles& files, Placement placement);

// What is left to the watcher once an unsettled update is taken up.
enum class TakenUp {
    Nothing,      // settled, given up, or left to a `finish-update` that stops and starts the service itself
    AwaitFinish,  // the new program is in place: the service stops once `finish-update` is there
};
// Takes up, at the service's start, an update a crash left unsettled: `finish-update` is started
// again from the step the record names. A put-back already done, with the service running the
// earlier program, is only answered.
TakenUp take_up_pending(const PendingWork& work, PendingUpdate pending, const Result<ProgramFiles>& files);

// The new program (when it holds the installed name) kept as the bad one where it can be, and the
// earlier program put back under the installed name by a rename, which needs no new space.
Status put_earlier_back(const ProgramFiles& files, const PendingUpdate& pending);

// What the step before the service's start leaves the start to.
enum class StartReadiness {
    // The service may start on the program in place.
    Ready,
    // The installed name holds a new program that has not proven itself (one that did not keep the
    // service running, or one never tried), the earlier one whole beside it, and it could not be
    // given back yet: the start waits.
    Held,
};

// What the step before the service's start works with.
struct SettleWork {
    std::filesystem::path host_folder;
    // The earlier program: the file the step runs.
    std::filesystem::path earlier;
    // Starts a `finish-update` of its own from the earlier program, not waited for.
    std::function<Status(const std::filesystem::path& earlier)> start_finish{};
};

// One look before the service's process runs anything. An update that nobody is at work on (its
// lock free), whose new program holds the installed name, gives that name back to the earlier
// program, which has run the service before: a put-back is done, and a new program whose check
// was cut short is staged again beside it, the record back at "placing", so that the service's
// watcher starts its check anew. A record that cannot be read, beside an installed program that is
// not the earlier one, counts as such an update: the earlier program goes back, and the record is
// set aside. Where the name cannot be given back, the start is held, and a `finish-update` of its
// own goes on from the record: the put-back tried again, more and more spaced, or the new
// program's check made anew under its watch (the record at "trying"). A put-back that
// `finish-update` is at work on holds the start too. Anything else is left to the service's
// watcher. `first_look`: said in the log at the first look only, what a later look finds again.
StartReadiness settle_before_service_start(const SettleWork& work, bool first_look);

}  // namespace corvane::update

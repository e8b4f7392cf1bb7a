// The service's update road crashed at every step: the watcher (the service's process), the
// `finish-update` it starts and that one's guard, each killed where it renames, writes, links or
// flushes a file, or its call failing as a full or failing disk fails it, over a scratch program
// folder. The service is a model kept in a file that every process of the road shares (what runs,
// started by running the installed program: a build either keeps running or ends at once); the
// test process plays each of its lives, its watcher passing while it runs; `finish-update` is a
// process of its own beside it, started by the watcher; the service manager starts the service
// again after its process died, as failure actions do.
//
// The program folder may also be a small disk of its own, which another user fills through the
// drop folder while a build that does not run is on its way.
//
// A power cut kills `finish-update`, its guard and the service at once; the service is then
// started as at boot: its manager runs the earlier program's `settle-update` first (when that
// program is there), a process of its own that a start ends when it takes longer than a start may
// (the start fails then), then the installed program. Where a case says so, the manager does what
// systemd does with the service's unit, its times 30 times shorter: a failed start is started again
// after the restart delay, unless the start limit (three starts within its interval) is spent.
// A fault may last past the power cut: everything the update and the manager's starts run meets it
// (strace follows them), until it goes.
//
// After each case the PC must be sound: a whole program that runs under the installed name, the
// service running it, the recorded number at least that build's; and the road open: a newer signed
// build installs, an older one is refused, one that does not run is rolled back. Each case is a
// test of its own, so that they run side by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/update/update_commands.hpp"
#include "corvane/update/update_watcher.hpp"
#include "drop_folder.hpp"
#include "pending_update.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/eventually.hpp"
#include "support/file_locks.hpp"
#include "support/log_capture.hpp"
#include "support/sanitized.hpp"
#include "support/small_disk.hpp"
#include "support/text_files.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

constexpr std::uint64_t kFirstSeq = 100;

// A build numbered `seq`: a program that keeps running (ends with 0 here) or one that ends at once
// with an error.
std::string build(std::uint64_t seq, bool runs) { return fmt::format("#!/bin/sh\n# build {}\nexit {}\n", seq, runs ? 0 : 3); }

// Whose step it is: the watcher's, `finish-update`'s (`FinishAtExec`: killed as it was being
// started, before any of its own code ran), its guard's, `finish-update`'s and then its guard's
// (each at its own point), everything's at once at `finish-update`'s point (a power cut), or
// nobody's.
enum class Killed { Watcher, FinishUpdate, FinishAtExec, Guard, FinishThenGuard, PowerCut, Nothing };

// When another user fills the program's disk through the drop folder: never, as the watcher starts
// `finish-update` (before that has said that it is there), or as the watcher asks for the stop
// (after).
enum class DiskFilled { Never, AsFinishStarts, AsTheStopIsAsked };

// How the pending record is damaged after the power cut, before the service's start: cut short, a
// step that does not exist, or 300 MB (of which no record is).
enum class Damage { None, CutShort, UnknownStep, Oversized };

struct CrashCase {
    std::string name;
    Killed process;
    // Its path is in the program folder.
    test::KillPoint point;
    bool runs = true;        // the build handed over keeps the service running
    bool installs = true;    // and ends in place
    // The service, held as it is asked to stop, stops only once `finish-update` has waited past
    // its patience.
    bool stops_late = false;
    // The guard's point, for `FinishThenGuard`.
    std::optional<test::KillPoint> guard_point{};
    DiskFilled disk = DiskFilled::Never;
    // A build that does not run is kept as the bad one afterwards.
    bool keeps_bad = true;
    // The service's manager starts the killed service again at once, whatever is on its way.
    bool manager_restarts = false;
    // Every `finish-update` is killed at the point: the watcher's, and each one a guard starts.
    bool every_finish = false;
    // The point's fault meets every `finish-update` until the update has spent its tries and is
    // answered "failed"; then the fault is gone, and the service is started once.
    bool spends_tries = false;
    // The service's manager does what systemd does with its unit: a failed start is started again,
    // within the start limit.
    bool like_systemd = false;
    // The point's fault meets everything the update and the manager's starts run, from the start
    // of the road until this long after the service's start at the power cut's end; then it goes.
    std::chrono::milliseconds lasts_after_the_cut{0};
    Damage damage = Damage::None;
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.name; }

using Calls = std::vector<std::string>;
const Calls kWrite{"write"};
const Calls kFlush{"fsync", "fdatasync"};
const Calls kRename{"rename", "renameat", "renameat2"};
const Calls kLink{"link", "linkat"};
const Calls kRemove{"unlink", "unlinkat"};
// What fork() calls; not clone3, which starting a program (posix_spawn) calls, and which strace
// counts apart.
const Calls kFork{"clone", "fork"};
const Calls kSpawn{"clone3"};

// A point on no path: a call that names none.
constexpr const char* kAnyPath = "(any)";

constexpr const char* kStaged = "corvane.new";
constexpr const char* kPendingTemporary = "state/host/update-pending.json.tmp";
constexpr const char* kPending = "state/host/update-pending.json";
constexpr const char* kSeqTemporary = "state/host/update-seq.json.tmp";
constexpr const char* kResultTemporary = "update-result.tmp";

// How long `finish-update` waits for a held service once the earlier program is back.
constexpr auto kLateStopLimit = std::chrono::milliseconds(30s);

// The service's manager as systemd runs the service's unit, its times 30 times shorter: a start
// whose step before it takes longer than its time-out (90 s) fails; a failed start is started again
// after the restart delay (5 s), unless the start limit is spent: three starts within its interval
// (60 s).
constexpr auto kStartTimeout = std::chrono::milliseconds(3s);
constexpr auto kRestartDelay = std::chrono::milliseconds(170);
constexpr auto kStartLimitInterval = std::chrono::milliseconds(2s);
constexpr int kStartLimitBurst = 3;
// "Within minutes" of a fault's end, in the model's time: 5 min.
constexpr auto kWithinMinutes = std::chrono::milliseconds(10s);

// A put-back's every way failing: the earlier program takes no second name, is not renamed in, and
// no copy of it is.
test::KillPoint put_back_fault(const char* shows) {
    return test::KillPoint{shows, {"link", "linkat", "rename", "renameat", "renameat2"}, kStaged, 1, "EIO", 65000,
                           {earlier_program_name()}, {}, true};
}

const std::vector<CrashCase> kFixedCases = {
    // The watcher, in the service's process.
    {"WatcherWritingTheStagedProgram", Killed::Watcher, {"writing the new program beside the installed one", kWrite, kStaged}},
    {"WatcherFlushingTheStagedProgram", Killed::Watcher, {"flushing it", kFlush, kStaged}},
    {"WatcherWritingThePendingRecord", Killed::Watcher, {"writing the pending record", kWrite, kPendingTemporary}},
    {"WatcherFlushingThePendingRecord", Killed::Watcher, {"flushing the pending record", kFlush, kPendingTemporary}},
    {"WatcherRenamingThePendingRecord", Killed::Watcher, {"renaming the pending record", kRename, kPendingTemporary}},
    {"WatcherWritingTheNumber", Killed::Watcher, {"writing the number", kWrite, kSeqTemporary}},
    {"WatcherFlushingTheNumber", Killed::Watcher, {"flushing the number", kFlush, kSeqTemporary}},
    {"WatcherRenamingTheNumber", Killed::Watcher, {"renaming the number", kRename, kSeqTemporary}},
    {"WatcherRenamingTheNumberOfABadBuild", Killed::Watcher, {"renaming the number of a bad build", kRename, kSeqTemporary},
     false, false},
    {"WatcherKeepingTheEarlierProgram", Killed::Watcher, {"giving the installed program its second name", kLink, "corvane.old"}},
    {"WatcherRenamingTheNewProgramIn", Killed::Watcher, {"renaming the new program over the installed one", kRename, kStaged}},
    {"WatcherRenamingABadProgramIn", Killed::Watcher, {"renaming a bad program over the installed one", kRename, kStaged},
     false, false},
    // The service killed there and started again by its manager at once (before `finish-update`
    // could see it stopped): `finish-update`, whose starter has gone, asks for the stop itself
    // rather than wait for one nobody asks for, and starts the service on the new program.
    {"WatcherRenamingTheNewProgramInAndTheServiceStartedAgain", Killed::Watcher,
     {"renaming the new program over the installed one", kRename, kStaged}, true, true, false, std::nullopt,
     DiskFilled::Never, true, true},
    {"WatcherFlushingTheFolderAfterIt", Killed::Watcher, {"flushing the folder after that rename", kFlush, "", 3}},
    {"WatcherWritingItsAnswer", Killed::Watcher, {"writing the answer", kWrite, kResultTemporary}},
    {"WatcherRenamingItsAnswer", Killed::Watcher, {"renaming the answer", kRename, kResultTemporary}},
    {"WatcherNumberFullDisk", Killed::Watcher, {"the number's write on a full disk", kWrite, kSeqTemporary, 1, "ENOSPC"}, true,
     false},
    {"WatcherNumberFlushFails", Killed::Watcher, {"the number's flush failing", kFlush, kSeqTemporary, 1, "EIO"}, true, false},
    {"WatcherNumberRenameFullDisk", Killed::Watcher, {"the number's rename on a full disk", kRename, kSeqTemporary, 1, "ENOSPC"},
     true, false},
    {"WatcherPendingRecordFullDisk", Killed::Watcher,
     {"the pending record's write on a full disk", kWrite, kPendingTemporary, 1, "ENOSPC"}, true, false},
    {"WatcherAnswerFails", Killed::Watcher, {"the answer's rename failing", kRename, kResultTemporary, 1, "EIO"}},

    // `finish-update`, started by the watcher from the earlier program.
    {"FinishRecordingItsStart", Killed::FinishUpdate, {"recording its start", kRename, kPendingTemporary}},
    {"FinishRecordingTheTry", Killed::FinishUpdate, {"recording that it starts the service", kRename, kPendingTemporary, 2}},
    {"FinishWritingTheAnswer", Killed::FinishUpdate, {"writing its answer", kWrite, kResultTemporary}},
    {"FinishRenamingTheAnswer", Killed::FinishUpdate, {"renaming its answer", kRename, kResultTemporary}},
    {"FinishRemovingTheRecord", Killed::FinishUpdate, {"removing the pending record", kRemove, kPending}},
    {"FinishAnswerFails", Killed::FinishUpdate, {"its answer's rename failing", kRename, kResultTemporary, 1, "EIO"}},
    {"FinishAnswerFailsTwice", Killed::FinishUpdate,
     {"its answer's rename failing twice", kRename, kResultTemporary, 1, "EIO", 2}},
    {"FinishAnswerFullDisk", Killed::FinishUpdate, {"its answer's write on a full disk", kWrite, kResultTemporary, 1, "ENOSPC"}},
    {"FinishAnswerFullDiskTwice", Killed::FinishUpdate,
     {"its answer's write on a full disk twice", kWrite, kResultTemporary, 1, "ENOSPC", 2}},
    {"FinishAnswerFlushFails", Killed::FinishUpdate, {"its answer's flush failing", kFlush, kResultTemporary, 1, "EIO"}},
    {"FinishAnswerFlushFailsTwice", Killed::FinishUpdate,
     {"its answer's flush failing twice", kFlush, kResultTemporary, 1, "EIO", 2}},
    {"FinishRecordingTheTryOfABadBuild", Killed::FinishUpdate, {"recording the try of a bad build", kRename, kPendingTemporary, 2},
     false, false},
    {"FinishRecordingTheRollBack", Killed::FinishUpdate, {"recording the roll-back", kRename, kPendingTemporary, 3}, false, false},
    {"FinishKeepingTheBadProgram", Killed::FinishUpdate, {"keeping the bad program aside", kLink, "corvane.bad"}, false, false},
    {"FinishLinkingTheEarlierProgram", Killed::FinishUpdate,
     {"giving the earlier program a second name", kLink, kStaged}, false, false},
    {"FinishRenamingTheEarlierProgramIn", Killed::FinishUpdate,
     {"renaming that name over the bad program", kRename, kStaged}, false, false},
    {"FinishFlushingTheFolderAfterIt", Killed::FinishUpdate, {"flushing the folder after that rename", kFlush, "", 2}, false,
     false},
    {"FinishRenamingTheRollBackAnswer", Killed::FinishUpdate, {"renaming the roll-back's answer", kRename, kResultTemporary},
     false, false},
    {"FinishRemovingTheRollBackRecord", Killed::FinishUpdate, {"removing the roll-back's record", kRemove, kPending}, false,
     false},

    // Every `finish-update` killed on the update's way forward, the watcher's and each one a guard
    // starts: the one started after the fifth gives the update up, and the new program, whose check
    // never ended, goes for the earlier one, which the service runs again.
    {"EveryFinishKilledRecordingTheTry", Killed::FinishUpdate,
     {"recording that it starts the service", kRename, kPendingTemporary, 2}, true, false, false, std::nullopt,
     DiskFilled::Never, true, false, true},
    {"EveryFinishKilledRecordingTheTryOfABadBuild", Killed::FinishUpdate,
     {"recording that it starts the service", kRename, kPendingTemporary, 2}, false, false, false, std::nullopt,
     DiskFilled::Never, true, false, true},

    // `finish-update` putting the earlier program back by renaming its very file over the bad one
    // (no second name of it can be made), unable to give that file its own name back, and killed
    // as it answers: nothing is left under the name `finish-update` runs from, which its guard
    // gives back to start it again from (the service's next start would settle the update).
    {"FinishRenamingTheEarlierProgramItselfInThenKilled", Killed::FinishUpdate,
     {"writing the roll-back's answer", kWrite, kResultTemporary, 1, "", 1, {},
      {test::KillPoint{"giving the earlier program a second name", kLink, kStaged, 1, "EIO", 100, {earlier_program_name()}}}},
     false, false},

    // `finish-update` killed before its guard runs, or its guard's start failing.
    {"FinishKilledAtItsExec", Killed::FinishAtExec, {}},
    {"FinishKilledAtItsGuardsFork", Killed::FinishUpdate, {"forking its guard", kFork, kAnyPath}},
    {"FinishKilledAtItsGuardsForkOfABadBuild", Killed::FinishUpdate, {"forking its guard", kFork, kAnyPath}, false, false},
    {"FinishGuardsForkFails", Killed::FinishUpdate, {"its guard's fork failing", kFork, kAnyPath, 1, "EAGAIN"}},
    {"FinishGuardsForkFailsTwice", Killed::FinishUpdate,
     {"its guard's fork failing twice", kFork, kAnyPath, 1, "EAGAIN", 2}},

    // The guard's `finish-update`, once the first one was killed as it recorded its start.
    {"GuardRecordingTheTry", Killed::Guard, {"recording that it starts the service", kRename, kPendingTemporary, 2}},
    {"GuardRemovingTheRecord", Killed::Guard, {"removing the pending record", kRemove, kPending}},
    {"GuardKeepingTheBadProgram", Killed::Guard, {"keeping the bad program aside", kLink, "corvane.bad"}, false, false},
    {"GuardRenamingTheEarlierProgramIn", Killed::Guard, {"renaming the earlier program's second name in", kRename, kStaged},
     false, false},

    // `finish-update` killed as it puts the earlier program back, and then the guard's
    // `finish-update` killed as it does the same: the guard's own guard puts it back.
    {"FinishThenGuardKeepingTheBadProgram", Killed::FinishThenGuard, {"keeping the bad program aside", kLink, "corvane.bad"},
     false, false, false, test::KillPoint{"keeping the bad program aside", kLink, "corvane.bad"}},
    {"FinishThenGuardLinkingTheEarlierProgram", Killed::FinishThenGuard,
     {"giving the earlier program a second name", kLink, kStaged}, false, false, false,
     test::KillPoint{"giving the earlier program a second name", kLink, kStaged}},
    {"FinishThenGuardRenamingTheEarlierProgramIn", Killed::FinishThenGuard,
     {"renaming that name over the bad program", kRename, kStaged}, false, false, false,
     test::KillPoint{"renaming that name over the bad program", kRename, kStaged}},

    // A power cut (`finish-update`, its guard and the service killed at once) at each step of the
    // new program's check, the record at "trying", and of the earlier program's put-back, the
    // record at "rolling-back"; then the service started as at boot. The earlier program, which
    // has run the service before, takes the update up before the service's start: a cut check is
    // made again, a cut put-back finished, and the service runs a whole program.
    {"PowerCutStartingTheServiceOnTheNewProgram", Killed::PowerCut,
     {"starting the service on the new program", kSpawn, kAnyPath}},
    {"PowerCutStartingTheServiceOnABadProgram", Killed::PowerCut,
     {"starting the service on a bad program", kSpawn, kAnyPath}, false, false},
    {"PowerCutAnsweringThatTheNewProgramRuns", Killed::PowerCut,
     {"writing the answer that the new program runs", kWrite, kResultTemporary}},
    {"PowerCutRecordingTheRollBack", Killed::PowerCut, {"recording the roll-back", kRename, kPendingTemporary, 3}, false,
     false},
    {"PowerCutKeepingTheBadProgram", Killed::PowerCut, {"keeping the bad program aside", kLink, "corvane.bad"}, false,
     false},
    {"PowerCutLinkingTheEarlierProgram", Killed::PowerCut,
     {"giving the earlier program a second name", kLink, kStaged}, false, false},
    {"PowerCutRenamingTheEarlierProgramIn", Killed::PowerCut,
     {"renaming that name over the bad program", kRename, kStaged}, false, false},
    {"PowerCutFlushingTheFolderAfterIt", Killed::PowerCut, {"flushing the folder after that rename", kFlush, "", 2}, false,
     false},
    {"PowerCutRenamingTheRollBackAnswer", Killed::PowerCut, {"renaming the roll-back's answer", kRename, kResultTemporary},
     false, false},
    {"PowerCutRemovingTheRollBackRecord", Killed::PowerCut, {"removing the roll-back's record", kRemove, kPending}, false,
     false},

    // The put-back failing at every try of every `finish-update` (the earlier program takes no
    // second name, is not renamed in, and no copy of it is), until the update has spent its tries
    // and is answered "failed"; then the fault passes, and the service is started once: it runs the
    // earlier program.
    {"PutBackFailingUntilTheTriesAreSpentThenTheServiceStarted", Killed::FinishUpdate,
     {"every way of the put-back failing", {"link", "linkat", "rename", "renameat", "renameat2"}, kStaged, 1, "EIO", 1000,
      {earlier_program_name()}, {}, true},
     false, false, false, std::nullopt, DiskFilled::Never, true, false, false, true},

    // The put-back failing (every way of it, in everything the update and the service manager's
    // starts run) before a power cut and past it, through the manager's starts for far longer than
    // its start limit takes to spend when each start runs the new program that does not run; then
    // the fault goes: the earlier program runs within minutes, with no hand to start it.
    {"PutBackFailingPastAPowerCutAndTheStartLimit", Killed::PowerCut, put_back_fault("every way of the put-back failing"),
     false, false, false, std::nullopt, DiskFilled::Never, true, false, false, false, true, 6s},

    // A power cut while a new program is tried, and then the pending record damaged (cut short, a
    // step that does not exist, 300 MB): the earlier program runs from the service's next start.
    {"PowerCutThenTheRecordCutShort", Killed::PowerCut, {"starting the service on the new program", kSpawn, kAnyPath}, true,
     false, false, std::nullopt, DiskFilled::Never, true, false, false, false, false, 0ms, Damage::CutShort},
    {"PowerCutThenTheRecordOfAnUnknownStep", Killed::PowerCut, {"starting the service on the new program", kSpawn, kAnyPath},
     true, false, false, std::nullopt, DiskFilled::Never, true, false, false, false, false, 0ms, Damage::UnknownStep},
    {"PowerCutThenTheRecordOversized", Killed::PowerCut, {"starting the service on the new program", kSpawn, kAnyPath}, true,
     false, false, std::nullopt, DiskFilled::Never, true, false, false, false, false, 0ms, Damage::Oversized},

    // Nothing killed: the service is slow to stop.
    {"AServiceThatStopsAfterThePatience", Killed::Nothing, {}, true, false, true},

    // Nothing killed: another user fills the program's disk through the drop folder while a build
    // that does not run is on its way, before `finish-update` has said that it is there, and
    // after.
    {"TheDiskFilledAsFinishStarts", Killed::Nothing, {}, false, false, false, std::nullopt, DiskFilled::AsFinishStarts},
    {"TheDiskFilledAsTheStopIsAsked", Killed::Nothing, {}, false, false, false, std::nullopt, DiskFilled::AsTheStopIsAsked},
};

// A roll-back's put-back of the earlier program failing at each of its steps, as a full or a
// failing disk fails it, on every try of that `finish-update`: another way that needs no new space
// puts it back, or, with every way failing, the next `finish-update` does.
std::vector<CrashCase> put_back_faults() {
    struct Step {
        const char* name;
        const char* shows;
        Calls calls;
        const char* path;
        bool keeps_bad = true;
        // Every way before this step's fails too: the earlier program neither takes a second name
        // nor is renamed itself, so its copy is made.
        bool copying = false;
    };
    const Step steps[] = {
        {"Keeping", "keeping the bad program aside", kLink, "corvane.bad", false},
        {"Linking", "giving the earlier program a second name", kLink, kStaged},
        {"Renaming", "renaming that name over the bad program", kRename, kStaged},
        {"FlushingTheFolder", "flushing the folder", kFlush, ""},
        {"WritingTheCopy", "writing the earlier program's copy", kWrite, kStaged, true, true},
        {"FlushingTheCopy", "flushing the copy", kFlush, kStaged, true, true},
        {"RenamingTheCopy", "renaming the copy over the bad program", kRename, kStaged, true, true},
    };
    std::vector<CrashCase> cases;
    for (const auto& step : steps) {
        for (const char* error : {"EIO", "ENOSPC"}) {
            test::KillPoint point{step.shows, step.calls, step.path, 1, error, 100};
            if (step.copying) {
                for (const Calls* more : {&kLink, &kRename}) {
                    for (const auto& call : *more) {
                        if (std::ranges::find(point.calls, call) == point.calls.end()) point.calls.push_back(call);
                    }
                }
                point.more_paths.push_back(earlier_program_name());
            }
            cases.push_back(CrashCase{fmt::format("PutBack{}{}EveryTry", step.name, error), Killed::FinishUpdate,
                                      std::move(point), false, false, false, std::nullopt, DiskFilled::Never,
                                      step.keeps_bad});
        }
    }
    return cases;
}

std::vector<CrashCase> all_cases() {
    auto cases = kFixedCases;
    std::ranges::copy(put_back_faults(), std::back_inserter(cases));
    return cases;
}

// A process that runs beside the test: a fork that ends by itself, collected by the object.
class Forked {
public:
    explicit Forked(const std::function<void()>& work) : pid_(::fork()) {
        if (pid_ == 0) {
            work();
            ::_exit(0);
        }
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    ~Forked() {
        while (!ended()) ::usleep(1000);
    }
    bool ended() {
        if (ended_ || pid_ <= 0) return true;
        int status = 0;
        ended_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended_;
    }

private:
    pid_t pid_;
    bool ended_ = false;
};

class UpdateCrashTest : public ::testing::TestWithParam<CrashCase> {
protected:
    UpdateCrashTest() { lay_out(); }

    // The program folder with the first build installed and running.
    void lay_out() const {
        fs::create_directories(drop());
        fs::create_directories(host());
        write_text(installed(), build(kFirstSeq, true));
        fs::permissions(installed(), fs::perms(0755));
        write_text(host() / "update-seq.json", std::to_string(kFirstSeq));
        set_service("running " + sha_of(installed()));
    }

    // The program folder on a small disk of its own, which any user may fill through the drop
    // folder (open to all, as the service makes it). Empty when it cannot be (only root mounts).
    std::string lay_out_on_a_small_disk() {
        disk_.emplace(program_folder(), 1 << 20);
        if (!disk_->mounted()) return "could not mount a small disk: " + disk_->why_not();
        fs::permissions(temp_.path(), fs::perms(0755));
        lay_out();
        fs::permissions(drop(), fs::perms(01777));
        return {};
    }

    // Another user fills the disk through the drop folder, as far as it goes, and keeps filling
    // what becomes free (the watcher's copy of a program it has put in place, say).
    void fill_the_disk() {
        const auto filled = testing::as_nobody(fmt::format("dd if=/dev/zero of='{}/filler' bs=4096 2>&1", drop().string()));
        EXPECT_NE(filled.out.find("No space left on device"), std::string::npos) << filled.output();
        filling_ = testing::nobody_beside(fmt::format(
            "cd '{}' && i=0; while [ ! -e '{}' ]; do i=$((i+1)); dd if=/dev/zero of=filler.$i bs=4096 2>/dev/null; "
            "[ -s filler.$i ] || rm -f filler.$i; sleep 0.02; done",
            drop().string(), stop_filling().string()));
    }
    // `daemon` fills it the same way, under names of hand-overs of its own still being written
    // (programs without their signature files), which the watcher leaves to their writer until
    // a hand-over would long be over; and, when stopped, takes its files away.
    void fill_the_disk_as_daemon_with_hand_overs_being_written() {
        const auto name = [](const char* number) { return fmt::format("corvane.$(id -u).$(printf %016x {})", number); };
        const auto filled = testing::as_daemon(
            fmt::format("cd '{}' && dd if=/dev/zero of={} bs=4096 2>&1", drop().string(), name("0")));
        EXPECT_NE(filled.out.find("No space left on device"), std::string::npos) << filled.output();
        filling_ = testing::daemon_beside(fmt::format(
            "cd '{0}' && i=0; while [ ! -e '{1}' ]; do i=$((i+1)); n={2}; dd if=/dev/zero of=$n bs=4096 2>/dev/null; "
            "[ -s $n ] || rm -f $n; sleep 0.02; done; rm -f corvane.$(id -u).*",
            drop().string(), stop_filling().string(), name("$i")));
    }
    // The other user stops filling, and is gone: a filler killed would leave the write it was in
    // going on, which takes what becomes free after it.
    void stop_the_filling() {
        if (!filling_) return;
        write_text(stop_filling(), "");
        EXPECT_TRUE(filling_->wait_for_exit(20s));
        filling_.reset();
    }

    fs::path program_folder() const { return temp_.path() / "Corvane"; }
    fs::path drop() const { return program_folder() / "update"; }
    fs::path host() const { return program_folder() / "state/host"; }
    fs::path installed() const { return program_folder() / installed_program_name(); }
    fs::path earlier() const { return program_folder() / earlier_program_name(); }
    fs::path service_file() const { return temp_.path() / "service"; }
    fs::path service_process() const { return temp_.path() / "the service's process"; }
    fs::path finish_asked() const { return temp_.path() / "finish asked"; }
    fs::path misordered() const { return temp_.path() / "finish asked before the number was recorded"; }
    fs::path disk_full() const { return temp_.path() / "the disk is full"; }
    fs::path stop_asked() const { return temp_.path() / "the watcher asked for the stop"; }
    fs::path restarts_at_once() const { return temp_.path() / "the manager starts the service again at once"; }
    fs::path stop_filling() const { return temp_.path() / "stop filling"; }
    fs::path service_lock() const { return temp_.path() / "the service's manager"; }
    fs::path service_lives() const { return temp_.path() / "the service's lives"; }
    // The manager's start limit: when its interval began, and how many starts it has counted; when
    // the last start failed.
    fs::path start_window() const { return temp_.path() / "the start limit's window"; }
    fs::path failed_at() const { return temp_.path() / "the last start failed at"; }
    // While it exists, the lasting fault meets everything; the processes that trace it.
    fs::path fault_lasts() const { return temp_.path() / "the fault lasts"; }
    fs::path fault_tracers() const { return temp_.path() / "the fault's tracers"; }
    // Every process of the road (`finish-update`s, `settle-update`s), which a power cut ends.
    fs::path road_processes() const { return temp_.path() / "the road's processes"; }
    static std::string sha_of(const fs::path& path) { return testing::sha256_of(read_text(path)); }

    UpdatePlaces places() const {
        return UpdatePlaces{
            .program_files_dir = [this]() -> Result<fs::path> { return program_folder(); },
            .service_host_folder = [this]() -> Result<fs::path> { return host(); },
            // The machine's runtime folder, beside the program folder's disk.
            .answers_folder = [this]() -> Result<fs::path> { return temp_.path() / "run/corvane/update-results"; },
        };
    }

    // The model service: "running SHA" (the program it runs), "stopping" (held as it was asked to
    // stop) or "stopped".
    // A service whose process (the one `service_process()` names, when one does) has ended is
    // stopped, as its manager sees it the moment the process is gone, or, where the manager starts
    // it again at once, running again: whoever looks never sees it stopped.
    std::string service() const {
        const auto pid = std::atoi(read_text(service_process()).c_str());
        std::error_code ignored;
        // Seen once, by whoever takes the name away first.
        if (pid > 0 && !process_lives(pid) && fs::remove(service_process(), ignored)) {
            if (fs::exists(restarts_at_once())) {
                (void)start_service();
            } else {
                set_service("stopped");
            }
        }
        return read_text(service_file());
    }
    bool service_runs() const { return service().starts_with("running "); }
    // Replaced at once, through a name of the writing process's own: several processes write it.
    void set_service(const std::string& state) const {
        const auto temporary = fmt::format("{}.{}", service_file().string(), ::getpid());
        write_text(temporary, state);
        fs::rename(temporary, service_file());
    }
    // The manager's start: the earlier program's `settle-update` first, when that program is there
    // (a start it holds too long fails); then the installed program runs, or ends at once; a process
    // of its own runs the service from then on (here, the test's), a life of the service's own. A
    // manager like systemd refuses a start beyond its start limit, and counts a failed start as a
    // failure to start again.
    bool start_service() const {
        const auto managing = platform::FileLock::lock(service_lock());
        EXPECT_TRUE(managing);
        std::error_code ignored;
        fs::remove(service_process(), ignored);
        if (like_systemd_ && !start_within_the_limit()) {
            set_service("failed: the start limit");
            return false;
        }
        const bool ready = !fs::exists(earlier()) || settle_in_time();
        const auto ran = ready ? platform::run_process(platform::ProcessCommand{.program = installed(), .args = {}, .null_stdio = true})
                               : Result<std::int32_t>(fail("the start took too long"));
        const bool runs = ran && *ran == 0;
        set_service(runs ? "running " + sha_of(installed()) : like_systemd_ ? "failed" : "stopped");
        if (!runs && like_systemd_) replace_text(failed_at(), std::to_string(steady_ns()));
        replace_text(service_lives(), std::to_string(life() + 1));
        return runs;
    }
    // Written through a name of the writing process's own, then renamed: several processes write.
    static void replace_text(const fs::path& path, const std::string& text) {
        const auto temporary = fmt::format("{}.{}", path.string(), ::getpid());
        write_text(temporary, text);
        fs::rename(temporary, path);
    }
    static std::int64_t steady_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static bool is_down(const std::string& state) { return state == "stopped" || state.starts_with("failed"); }

    // systemd's start limit: a window begins at a start made after the last one's interval has
    // passed, and a start beyond the burst within it is refused.
    bool start_within_the_limit() const {
        std::istringstream window(read_text(start_window()));
        std::int64_t begin = 0;
        int count = 0;
        window >> begin >> count;
        const auto now = steady_ns();
        if (begin == 0 || now - begin > std::chrono::nanoseconds(kStartLimitInterval).count()) {
            begin = now;
            count = 0;
        }
        ++count;
        replace_text(start_window(), fmt::format("{} {}", begin, count));
        return count <= kStartLimitBurst;
    }

    // A failed start is started again after the restart delay, as systemd does (a start refused
    // for the start limit is not).
    void restart_if_due() const {
        if (!like_systemd_ || service() != "failed") return;
        const auto failed = std::atoll(read_text(failed_at()).c_str());
        if (steady_ns() - failed < std::chrono::nanoseconds(kRestartDelay).count()) return;
        (void)start_service();
    }

    // The step before the service's start, as its manager runs it: the earlier program's
    // `settle-update`, a process of its own (under the lasting fault's trace while that lasts, as
    // is everything the update starts), ended when it takes longer than a start may: false then.
    bool settle_in_time() const {
        const bool faulted = lasting_fault_ && fs::exists(fault_lasts()) && test::tracer_of(::getpid()) == 0;
        const pid_t child = ::fork();
        if (child == 0) {
            if (faulted) ::raise(SIGSTOP);
            note_road_process();
            (void)settle_update(const_cast<UpdateCrashTest*>(this)->settle_parts());
            ::_exit(0);
        }
        if (child == -1) return false;
        if (faulted) trace_with_the_fault(child);
        const auto limit = std::chrono::steady_clock::now() + kStartTimeout;
        for (;;) {
            int status = 0;
            rusage usage{};
            if (::wait4(child, &status, WNOHANG, &usage) == child) {
                settle_most_kib_ = std::max(settle_most_kib_, usage.ru_maxrss);
                return true;
            }
            if (std::chrono::steady_clock::now() >= limit) {
                ::kill(child, SIGKILL);
                while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
                }
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // strace on the stopped child with the lasting fault, following what it starts; listed, so
    // that the fault's end lets every process it traces go.
    void trace_with_the_fault(pid_t child) const {
        int status = 0;
        (void)::waitpid(child, &status, WUNTRACED);
        auto words = test::strace_words(*lasting_fault_);
        words.insert(words.end(), {"-p", std::to_string(child)});
        auto tracer = std::make_unique<test::BackgroundChild>(test::strace_program(), words, std::map<std::string, std::string>{});
        {
            std::ofstream(fault_tracers(), std::ios::app) << tracer->pid() << "\n";
        }
        EXPECT_TRUE(test::eventually([&] { return test::tracer_of(child) != 0; }, 10s));
        ::kill(child, SIGCONT);
        fault_tracing_.push_back(std::move(tracer));
    }

    // The fault goes: whatever its tracers follow goes on without it, and nothing later meets it.
    void end_the_fault() {
        std::error_code ignored;
        fs::remove(fault_lasts(), ignored);
        std::istringstream tracers(read_text(fault_tracers()));
        for (int pid = 0; tracers >> pid;) {
            if (read_text(fmt::format("/proc/{}/comm", pid)) == "strace\n") ::kill(pid, SIGINT);
        }
        for (auto& tracer : fault_tracing_) (void)tracer->wait_for_exit(10s);
        fault_tracing_.clear();
    }

    void note_road_process() const {
        std::ofstream(road_processes(), std::ios::app) << ::getpid() << "\n";
    }

    // The power cut: every process of the road ends at once.
    void cut_the_power() {
        const auto own = fs::read_symlink("/proc/self/exe");
        std::istringstream processes(read_text(road_processes()));
        std::vector<int> cut;
        for (int pid = 0; processes >> pid;) {
            std::error_code code;
            if (pid != ::getpid() && fs::read_symlink(fmt::format("/proc/{}/exe", pid), code) == own && !code) {
                ::kill(pid, SIGKILL);
                cut.push_back(pid);
            }
        }
        EXPECT_TRUE(test::eventually([&] { return std::ranges::none_of(cut, [](int pid) { return process_lives(pid); }); }, 20s));
    }

    SettleUpdateParts settle_parts() {
        return SettleUpdateParts{
            .places = places(),
            .own_program_path = [this]() -> Result<fs::path> { return earlier(); },
            .runs_as_local_system = [] { return true; },
            .start_finish = [this](const fs::path& program) { return start_finish_beside(program); },
            .first_pause = 30ms,
            .most_pause = 500ms,
        };
    }

    // Which start of the service's the service's process is (0 before the first the test made).
    int life() const { return std::atoi(read_text(service_lives()).c_str()); }
    static bool process_lives(int pid) {
        const auto stat = read_text(fmt::format("/proc/{}/stat", pid));
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // The watcher of the service's life that runs now: it asks that life, its own process, to stop,
    // and nothing once that life has ended (its process is gone).
    UpdateWatch watch() {
        return UpdateWatch{
            .shared_folder = drop(),
            .host_folder = host(),
            .key = signer_.key(),
            .places = places(),
            .request_stop =
                [this, life = life()] {
                    const auto managing = platform::FileLock::lock(service_lock());
                    EXPECT_TRUE(managing);
                    if (this->life() != life) return;
                    write_text(stop_asked(), "");
                    if (std::exchange(fill_as_the_stop_is_asked_, false)) fill_the_disk();
                    set_service(stops_late_ ? "stopping" : "stopped");
                },
            .program_path = [this]() -> Result<fs::path> { return installed(); },
            .start_finish = [this](const fs::path& program) { return start_finish(program); },
            // The model knows the program a life runs by its bytes.
            .runs_program_file = [this](const fs::path& program) { return service() == "running " + sha_of(program); },
            .finish_patience = 2s,
        };
    }

    // The watcher's start of `finish-update`: a process of its own, beside the service, that holds
    // nothing of its starter's (as after an exec) but its standard output, a pipe to the watcher;
    // the update's number is recorded before it.
    Result<std::optional<platform::ChildLines>> start_finish(const fs::path& program) {
        if (program != earlier()) return fail("not the earlier program");
        // As its start would, what the name names runs: nothing, when nothing has the name.
        const auto own = file_id(program);
        if (!own) return fail("No such file or directory (os error 2)");
        const auto pending = load_pending_update(host());
        if (!pending || !*pending || load_update_seq(host()) < (*pending)->seq) {
            write_text(misordered(), "");
            return fail("the update's number is not recorded before `finish-update` starts");
        }
        write_text(finish_asked(), "");
        // Started, and killed at once: nothing of it runs.
        if (!finishes_start_ || std::exchange(killed_at_exec_, false)) return std::nullopt;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe");
        // Held until the disk is full, once the watcher is done with its own files (it removes its
        // copy of the program it put in place, which frees room).
        const bool after_the_fill = std::exchange(fill_as_finish_starts_, false);
        fill_after_the_pass_ |= after_the_fill;
        const auto finish = [this, writing = ends[1], after_the_fill, own = *own] {
            (void)::dup2(writing, STDOUT_FILENO);
            (void)::close_range(3, ~0U, 0);
            note_road_process();
            if (after_the_fill) (void)test::eventually([&] { return fs::exists(disk_full()); }, 20s);
            (void)finish_update(finish_parts(own));
        };
        if (const auto point = std::exchange(finish_point_, std::nullopt)) {
            killed_finishes_.push_back(std::make_unique<test::KilledAt>(*point, finish));
        } else {
            finishes_.push_back(std::make_unique<Forked>(finish));
        }
        ::close(ends[1]);
        return std::optional(platform::ChildLines(ends[0]));
    }

    // The file a process runs: the one its name named as it started, whatever names it has since.
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const FileId&, const FileId&) = default;
    };
    static std::optional<FileId> file_id(const fs::path& path) {
        struct stat facts {};
        if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
        return FileId{facts.st_dev, facts.st_ino};
    }

    // The parts of a `finish-update` that runs the file `own`.
    FinishUpdateParts finish_parts(FileId own) {
        return FinishUpdateParts{
            .places = places(),
            .own_program_path = [this]() -> Result<fs::path> { return earlier(); },
            .runs_as_local_system = [] { return true; },
            .wait_for_service_stop = [this](std::chrono::milliseconds limit, const std::function<bool()>& over) -> Result<bool> {
                if (!test::eventually([&] { return !service_runs() || (over && over()); }, limit)) return false;
                if (const auto state = service(); state != "stopping") return is_down(state);
                // Held: the patience of the waits for the stop passes; the stop ends while it is
                // waited for once more, after the earlier program went back.
                if (limit < kLateStopLimit) return false;
                set_service("stopped");
                return true;
            },
            .start_service_for_update = [this](std::chrono::milliseconds, const fs::path& program) -> Result<bool> {
                EXPECT_EQ(program, installed());
                // A service that runs counts only when it runs the program in place; else it is
                // stopped and started on it.
                if (service() == "running " + sha_of(program)) return true;
                set_service("stopped");
                return start_service();
            },
            .service_running = [this] { return service_runs(); },
            .stop_service = [this]() -> Status {
                // A held service takes no stop from its manager either.
                if (service() == "stopping") return fail("the Corvane service did not stop");
                set_service("stopped");
                return {};
            },
            .start_service_again = [this]() -> Status {
                if (is_down(service())) (void)start_service();
                return {};
            },
            .guard_early_end = system_finish_update_parts({}).guard_early_end,
            .finish_again = [this](const fs::path& program) { return finish_again(program); },
            .runs_program_file = [own](const fs::path& program) { return file_id(program) == own; },
            .tell_starter = platform::tell_starter,
            .starter_gone = platform::starter_has_gone,
            .stop_limit = 20s,
            .late_stop_limit = kLateStopLimit,
            .put_back_pause = 10ms,
            .most_put_back_pause = 10s,
        };
    }

    // What the guard does, and a `finish-update` that leaves the put-back to a later one: start
    // `finish-update` again, as a process of its own (the one that starts it may still hold the
    // lock, which the new one waits for), left to run; killed at the guard's point when the case
    // has one (its own guard then goes on).
    Status finish_again(const fs::path& program) {
        EXPECT_EQ(program, earlier());
        // The power is cut: the guard went with what it guards.
        if (power_cut_) return {};
        const auto own = file_id(program);
        if (!own) return fail("No such file or directory (os error 2)");
        if (const auto point = std::exchange(guard_point_, std::nullopt).or_else([&] { return every_finish_point_; })) {
            (void)test::run_killed_at(*point, [this, own] {
                note_road_process();
                (void)finish_update(finish_parts(*own));
            });
            return {};
        }
        return start_finish_beside(program);
    }

    // `finish-update` from the program file, as a process of its own that holds nothing of this
    // one's, left to run.
    Status start_finish_beside(const fs::path& program) {
        const auto own = file_id(program);
        if (!own) return fail("No such file or directory (os error 2)");
        if (::fork() == 0) {
            (void)::close_range(3, ~0U, 0);
            note_road_process();
            (void)finish_update(finish_parts(*own));
            ::_exit(0);
        }
        return {};
    }

    // The point's paths are in the program folder; no path is the folder itself.
    test::KillPoint in_folder(test::KillPoint point) const {
        if (point.path == kAnyPath) {
            point.path.clear();
        } else {
            point.path = point.path.empty() ? program_folder() : program_folder() / point.path;
        }
        for (auto& path : point.more_paths) path = program_folder() / path;
        for (auto& more : point.also) more = in_folder(std::move(more));
        return point;
    }

    // The request's mark, by which its answer is known.
    std::string hand_over(const std::string& program, std::uint64_t seq) {
        const auto signature = signer_.file_for(seq, program);
        write_text(drop() / installed_program_name(), program);
        write_text(drop() / (installed_program_name() + ".sig"), signature);
        return testing::sha256_of(signature);
    }

    // Nothing pending, nobody at work on an update, and every `finish-update` started here ended.
    bool settled() {
        if (fs::exists(host() / kPendingUpdateFile)) return false;
        if (!std::ranges::all_of(finishes_, [](const auto& finish) { return finish->ended(); })) return false;
        if (!std::ranges::all_of(killed_finishes_, [](const auto& finish) { return finish->ended(); })) return false;
        const auto lock = try_lock_updates(host());
        return lock && *lock;
    }

    // One life of the service's process as far as the request goes: its watcher passes until it
    // asks for its stop, or the service no longer runs, or the request is judged and nothing is
    // pending.
    void serve_the_request() {
        UpdateWatcher watcher(watch());
        (void)test::eventually(
            [&] {
                if (watcher.pass() || !service_runs()) return true;
                return !fs::exists(host() / kPendingUpdateFile) && !fs::exists(drop() / (installed_program_name() + ".sig"));
            },
            20s);
    }

    // The service as its manager keeps it, until the update is settled and the service runs: each
    // start of the service is a process of its own (here, the test's), whose watcher passes until
    // it asks for its stop, and goes with that process, whether the service was seen stopped or
    // stopped and started again between two looks.
    void serve_until_settled() {
        serve_until_it([&] { return settled() && service_runs(); }, "settled, with the service running");
        for (auto& killed : killed_finishes_) EXPECT_TRUE(killed->wait());
        killed_finishes_.clear();
        finishes_.clear();
    }

    // The service as its manager keeps it (as above) until `done`.
    void serve_until_it(const std::function<bool()>& done, std::string_view shows) {
        std::optional<UpdateWatcher> watcher;
        int watcher_life = 0;
        EXPECT_TRUE(test::eventually(
            [&] {
                // A held service moves again at last, once `finish-update` has ended, and stops.
                if (service() == "stopping" && std::ranges::all_of(finishes_, [](const auto& f) { return f->ended(); })) {
                    set_service("stopped");
                }
                restart_if_due();
                if (!service_runs() || life() != watcher_life) watcher.reset();
                if (service_runs() && !watcher) {
                    watcher_life = life();
                    watcher.emplace(watch());
                }
                if (watcher && watcher->pass()) watcher.reset();
                if (std::exchange(fill_after_the_pass_, false)) {
                    fill_the_disk();
                    write_text(disk_full(), "");
                }
                return done();
            },
            30s))
            << "never " << shows;
    }

    bool killed_finishes_ended() {
        return std::ranges::all_of(killed_finishes_, [](const auto& finish) { return finish->ended(); });
    }

    // One update's road: the service's watcher passes and starts `finish-update`, the case's
    // process killed (or its call failed) at its point; then whatever the system does next, until
    // the update is settled.
    void road(const CrashCase* c = nullptr) {
        std::error_code ignored;
        fs::remove(finish_asked(), ignored);
        like_systemd_ = c && c->like_systemd;
        if (c && c->lasts_after_the_cut > 0ms) {
            lasting_fault_ = in_folder(c->point);
            write_text(fault_lasts(), "");
        }
        if (c && c->process == Killed::Watcher) {
            const bool killed = c->point.error.empty();
            if (c->manager_restarts) write_text(restarts_at_once(), "");
            EXPECT_TRUE(test::run_killed_at(in_folder(c->point), [this, killed] {
                // Killed, the watcher's process is the service's, which ends with it.
                if (killed) write_text(service_process(), std::to_string(::getpid()));
                serve_the_request();
            }));
            if (killed && !service_runs() && (c->manager_restarts || !fs::exists(finish_asked()))) {
                // With nothing on its way to start the service again, the manager does.
                (void)start_service();
            }
        } else if (c && c->process == Killed::FinishUpdate) {
            finish_point_ = in_folder(c->point);
            if (c->every_finish) every_finish_point_ = finish_point_;
        } else if (c && c->process == Killed::FinishAtExec) {
            killed_at_exec_ = true;
        } else if (c && c->process == Killed::Guard) {
            finish_point_ = test::KillPoint{"recording its start", kRename, program_folder() / kPendingTemporary};
            guard_point_ = in_folder(c->point);
        } else if (c && c->process == Killed::FinishThenGuard) {
            finish_point_ = in_folder(c->point);
            guard_point_ = in_folder(*c->guard_point);
        } else if (c && c->process == Killed::PowerCut) {
            finish_point_ = in_folder(c->point);
            power_cut_ = true;
        }
        fill_as_finish_starts_ = c && c->disk == DiskFilled::AsFinishStarts;
        fill_as_the_stop_is_asked_ = c && c->disk == DiskFilled::AsTheStopIsAsked;
        stops_late_ = c && c->stops_late;
        if (c && c->process == Killed::PowerCut) {
            serve_until_it([&] { return killed_finishes_ended(); }, "the power cut");
            for (auto& killed : killed_finishes_) EXPECT_TRUE(killed->wait()) << "no power cut " << c->point.shows;
            killed_finishes_.clear();
            // Whatever else of the road ran (the manager's starts, what they started) goes with it.
            cut_the_power();
            damage_the_record(c->damage);
            // The service's process went with it; the next start is the manager's, at boot.
            std::error_code ignored;
            fs::remove(service_process(), ignored);
            fs::remove(start_window(), ignored);
            set_service("stopped");
            power_cut_ = false;
            (void)start_service();
            if (c->lasts_after_the_cut > 0ms) {
                // The service's manager goes on with its starts while the fault lasts; then it goes.
                const auto ends = std::chrono::steady_clock::now() + c->lasts_after_the_cut;
                serve_until_it([&] { return std::chrono::steady_clock::now() >= ends; }, "the fault's end");
                EXPECT_FALSE(service_runs()) << "the fault has not held the earlier program back";
                end_the_fault();
                const auto ended = std::chrono::steady_clock::now();
                serve_until_it([&] { return service() == "running " + sha_of(earlier()); }, "the earlier program running");
                EXPECT_LE(std::chrono::steady_clock::now() - ended, kWithinMinutes);
            }
        }
        if (c && c->spends_tries) {
            serve_until_it(
                [&] {
                    const auto lock = try_lock_updates(host());
                    return outcome().state == "failed" && lock && *lock && killed_finishes_ended();
                },
                "the tries spent");
            // The trace ends with the last process it follows: the fault has passed.
            for (auto& killed : killed_finishes_) EXPECT_TRUE(killed->wait()) << "the put-back never failed";
            killed_finishes_.clear();
            EXPECT_FALSE(service_runs());
            (void)start_service();
        }
        serve_until_settled();
        finish_point_.reset();
        guard_point_.reset();
        every_finish_point_.reset();
        stops_late_ = false;
        like_systemd_ = false;
        lasting_fault_.reset();
        EXPECT_FALSE(fs::exists(misordered()));
    }

    void damage_the_record(Damage damage) const {
        const auto record = host() / kPendingUpdateFile;
        if (damage == Damage::None) return;
        ASSERT_TRUE(fs::exists(record)) << "nothing pending to damage";
        auto text = read_text(record);
        if (damage == Damage::CutShort) text.resize(text.size() / 2);
        if (damage == Damage::UnknownStep) text.replace(text.find("\"trying\""), 8, "\"waiting\"");
        write_text(record, text);
        if (damage == Damage::Oversized) fs::resize_file(record, 300u << 20);
    }

    // The program under the installed name is whole and runs, and the service runs it; no build
    // numbered above the record is in place.
    void expect_sound(const std::string& program, std::uint64_t seq) const {
        EXPECT_EQ(read_text(installed()), program);
        EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0755));
        EXPECT_EQ(platform::run_process(platform::ProcessCommand{.program = installed(), .args = {}, .null_stdio = true}), 0);
        EXPECT_EQ(service(), "running " + testing::sha256_of(program));
        EXPECT_GE(load_update_seq(host()), seq);
        EXPECT_FALSE(fs::exists(drop() / installed_program_name()));
        EXPECT_FALSE(fs::exists(drop() / (installed_program_name() + ".sig")));
    }

    // The request's answer, once things have settled, says what is in place; on a full disk the
    // last one may not have been written (the person waiting is then told what the program folder
    // and the service show, which the update command's tests see).
    void expect_answered_truly(const std::string& mark, const std::string& handed, const std::string& earlier_build,
                               bool disk_filled) const {
        const auto answer = outcome();
        if (disk_filled && (answer.signature_file != mark || answer.state == "installing")) return;
        EXPECT_EQ(answer.signature_file, mark) << "the request has no answer";
        if (answer.state == "installed") {
            EXPECT_EQ(read_text(installed()), handed);
        } else if (answer.state == "rolled-back" || answer.state == "rejected") {
            EXPECT_EQ(read_text(installed()), earlier_build) << answer.state << ": " << answer.detail;
        } else {
            ADD_FAILURE() << "once things have settled the answer is " << answer.state << ": " << answer.detail;
        }
    }

    Outcome outcome() const { return read_outcome(read_text(program_folder() / "update-result.json")).value_or(Outcome{}); }

    test::TempFolder temp_;
    // Unmounted before the folder goes.
    std::optional<test::SmallDisk> disk_;
    testing::TestSigner signer_;
    // Where the next `finish-update` the watcher starts is killed, and where its guard's is.
    std::optional<test::KillPoint> finish_point_;
    std::optional<test::KillPoint> guard_point_;
    // Where each `finish-update` a guard starts is killed, for a case that kills every one.
    std::optional<test::KillPoint> every_finish_point_;
    bool stops_late_ = false;
    bool killed_at_exec_ = false;
    // Cut: `finish-update`'s guard goes with it, its work undone.
    bool power_cut_ = false;
    bool fill_as_finish_starts_ = false;
    bool fill_after_the_pass_ = false;
    bool fill_as_the_stop_is_asked_ = false;
    // The other user, filling the disk.
    std::unique_ptr<test::BackgroundChild> filling_;
    // Off, the watcher's start of `finish-update` is only noted: the test starts them itself.
    bool finishes_start_ = true;
    std::vector<std::unique_ptr<Forked>> finishes_;
    std::vector<std::unique_ptr<test::KilledAt>> killed_finishes_;
    // The manager does what systemd does with the unit; the fault that lasts past the power cut.
    bool like_systemd_ = false;
    std::optional<test::KillPoint> lasting_fault_;
    mutable std::vector<std::unique_ptr<test::BackgroundChild>> fault_tracing_;
    // The most memory the last `settle-update` this process started took, in KiB.
    mutable long settle_most_kib_ = 0;
};

TEST_P(UpdateCrashTest, LeavesASoundPcAndTheRoadOpen) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto& c = GetParam();
    if (c.disk != DiskFilled::Never) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk and to be another user";
        const auto why = lay_out_on_a_small_disk();
        ASSERT_TRUE(why.empty()) << why;
    }
    const auto earlier_build = read_text(installed());
    auto seq = kFirstSeq + 1;
    const auto handed = build(seq, c.runs);
    const auto mark = hand_over(handed, seq);
    road(&c);
    {
        SCOPED_TRACE("after the crash");
        expect_sound(c.installs ? handed : earlier_build, c.installs ? seq : kFirstSeq);
        if (c.damage == Damage::None) {
            expect_answered_truly(mark, handed, earlier_build, c.disk != DiskFilled::Never);
        } else {
            // The record named the request: nothing answers it (the person waiting is told what the
            // program folder and the service show); it is kept aside, and the build as the bad one.
            EXPECT_TRUE(fs::exists(host() / fmt::format("{}.unreadable", kPendingUpdateFile)));
            EXPECT_EQ(read_text(program_folder() / bad_program_name()), handed);
            // A 300 MB record read whole takes the process past 500 MB (AddressSanitizer's
            // quarantine aside).
            EXPECT_LT(settle_most_kib_, 200 * 1024 + test::kSanitizerQuarantineBytes / 1024) << "the record was read whole";
        }
        if (!c.runs && c.keeps_bad) {
            EXPECT_EQ(read_text(program_folder() / bad_program_name()), handed);
        }
    }
    // What follows needs a sound PC: it would only wait in vain.
    if (HasFailure()) return;
    if (c.disk != DiskFilled::Never) {
        // It heard `finish-update` on the full disk.
        EXPECT_TRUE(fs::exists(stop_asked()));
        // Once the other user stops, the service's watcher takes what it left away.
        stop_the_filling();
        UpdateWatcher watcher(watch());
        EXPECT_FALSE(watcher.pass());
        EXPECT_TRUE(fs::is_empty(drop()));
    }

    {
        SCOPED_TRACE("a newer build");
        seq = load_update_seq(host()) + 1;
        const auto newer = build(seq, true);
        hand_over(newer, seq);
        road();
        expect_sound(newer, seq);
        EXPECT_EQ(outcome().state, "installed");
        EXPECT_EQ(read_text(earlier()), c.installs ? handed : earlier_build);
    }
    const auto kept = read_text(installed());
    {
        SCOPED_TRACE("an older build");
        hand_over(build(seq - 1, true), seq - 1);
        road();
        expect_sound(kept, seq);
        EXPECT_EQ(outcome().state, "rejected");
    }
    {
        SCOPED_TRACE("a build that does not run");
        hand_over(build(seq + 1, false), seq + 1);
        road();
        expect_sound(kept, seq);
        EXPECT_EQ(outcome().state, "rolled-back");
        EXPECT_EQ(read_text(program_folder() / bad_program_name()), build(seq + 1, false));
    }
}

// Two `finish-update`s for one update (a guard's and the watcher's, say) never act at once:
// each waits for the lock before it reads what is pending, and the second finds it settled. The
// service is asked to stop only once one of them has said that it is there.
TEST_F(UpdateCrashTest, TwoFinishUpdatesNeverActAtOnce) {
    ASSERT_EQ(test::own_thread_count(), 1u);
    finishes_start_ = false;
    hand_over(build(kFirstSeq + 1, true), kFirstSeq + 1);
    UpdateWatcher watcher(watch());
    ASSERT_FALSE(watcher.pass());
    ASSERT_TRUE(fs::remove(finish_asked()));
    auto held = try_lock_updates(host());
    ASSERT_TRUE(held && *held);
    const auto own = file_id(earlier());
    ASSERT_TRUE(own);
    std::vector<pid_t> finishing;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            held->reset();
            (void)finish_update(finish_parts(*own));
            ::_exit(0);
        }
        finishing.push_back(child);
    }
    // Both wait for the lock, and neither has read the record.
    const auto waits_for_lock = [&](pid_t pid) { return test::comes_to_wait_for_flock(host() / kUpdateLockFile, pid); };
    EXPECT_TRUE(std::ranges::all_of(finishing, waits_for_lock));
    EXPECT_EQ(load_pending_update(host()).value()->finish_starts, 0u);
    EXPECT_FALSE(watcher.pass());
    EXPECT_TRUE(service_runs());
    held->reset();
    EXPECT_TRUE(test::eventually([&] { return watcher.pass(); }));
    for (const auto pid : finishing) {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status));
    }
    EXPECT_TRUE(test::eventually([&] { return settled(); }));
    expect_sound(build(kFirstSeq + 1, true), kFirstSeq + 1);
    EXPECT_EQ(outcome().state, "installed");
}

// Users at the drop folder together: `corvane update` run by other users (forks of the test that
// take the user's ids, with the command's waits short) while the service's watcher passes.
class UsersAtTheDropFolderTest : public UpdateCrashTest {
protected:
    UsersAtTheDropFolderTest() {
        for (const auto& folder : {temp_.path(), program_folder()}) fs::permissions(folder, fs::perms(0755));
        (void)platform::open_drop_folder(drop());
        fs::create_directories(builds());
        fs::permissions(builds(), fs::perms(0755));
    }

    fs::path builds() const { return temp_.path() / "builds"; }

    // One `corvane update` of a build numbered `seq`, as the user: what it printed (its error on a
    // line of its own, as the program prints it) and how it ended.
    class Run {
    public:
        Run(UsersAtTheDropFolderTest& test, const passwd& user, std::uint64_t seq) : output_(test.builds() / fmt::format("run-{}.out", seq)) {
            const auto program = test.builds() / fmt::format("build-{}", seq);
            write_text(program, build(seq, true));
            write_text(program.string() + ".sig", test.signer_.file_for(seq, build(seq, true)));
            write_text(output_, "");
            (void)::chown(output_.c_str(), user.pw_uid, user.pw_gid);
            UpdateCommandParts parts{
                .places = test.places(),
                .service_installed = [] { return true; },
                .service_running = [&test] { return test.service_runs(); },
                .now = [] { return std::chrono::steady_clock::now(); },
                .sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
                .answer_limit = 30s,
                .poll = 50ms,
            };
            pid_ = ::fork();
            if (pid_ != 0) return;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
                ::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0) {
                ::_exit(3);
            }
            std::FILE* out = std::fopen(output_.c_str(), "w");
            if (!out) ::_exit(4);
            const std::vector<std::string> words{program.string()};
            const auto ran = update_command(Words(words), parts, out);
            if (!ran) fmt::print(out, "Error: {}\n", ran.error().chain_text());
            std::fclose(out);
            ::_exit(ran ? 0 : 1);
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run() {
            if (!ended()) ::kill(pid_, SIGKILL);
            while (!ended()) ::usleep(1000);
        }

        bool ended() {
            if (status_) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        int exit_code() { return ended() ? *status_ : -2; }
        // Its last line.
        std::string said() const {
            auto text = read_text(output_);
            if (text.ends_with('\n')) text.pop_back();
            return text.substr(text.rfind('\n') + 1);
        }
        std::string output() const { return read_text(output_); }

    private:
        fs::path output_;
        pid_t pid_ = -1;
        std::optional<int> status_;
    };

    // The service as its manager keeps it (as `serve_until_settled`), its watcher passing `every`
    // so often (first after that time, as it does), until `done` and the update road is settled.
    // `before_pass` runs before each pass of the watcher.
    void serve_until(const std::function<bool()>& done, std::chrono::milliseconds every = 10ms,
                     const std::function<void()>& before_pass = {}) {
        std::optional<UpdateWatcher> watcher;
        int watcher_life = 0;
        auto next = std::chrono::steady_clock::now();
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (!service_runs() || life() != watcher_life) watcher.reset();
                if (service_runs() && !watcher) {
                    watcher_life = life();
                    watcher.emplace(watch());
                    next = now + every;
                }
                if (watcher && now >= next) {
                    next = now + every;
                    if (before_pass) before_pass();
                    if (watcher->pass()) watcher.reset();
                }
                return done() && settled() && service_runs();
            },
            60s));
        finishes_.clear();
    }

    static std::string installed_words(std::uint64_t seq) {
        return fmt::format("Installed: the Corvane service is running update {} (SHA-256 {}).", seq,
                           testing::sha256_of(build(seq, true)));
    }
};

// Two updates of one user a fraction of a second apart, each under names of its own run: each run
// is told what became of its own build (installed; or not, a newer one of the same user's being
// put in place instead; or refused, a newer one being installed before it was handed over), and
// the newer build stays.
TEST_F(UsersAtTheDropFolderTest, TwoUpdatesOfOneUserAFractionOfASecondApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The watcher passing as it does, once a second (both builds wait at its pass), and as often
    // as can be (the first is taken before the second is there); the second run starts 0.15 s
    // after the first, while the watcher passes.
    const std::pair<const char*, std::chrono::milliseconds> timings[] = {{"once a second", 1s}, {"at once", 10ms}};
    auto installed = kFirstSeq;
    for (const auto& [shows, every] : timings) {
        SCOPED_TRACE(fmt::format("the watcher passing {}", shows));
        const auto before = installed;
        const auto first = installed + 10;
        const auto second = installed + 11;
        const auto start = std::chrono::steady_clock::now();
        Run earlier_run(*this, *nobody, first);
        std::optional<Run> later;
        serve_until(
            [&] {
                if (!later && std::chrono::steady_clock::now() - start >= 150ms) later.emplace(*this, *nobody, second);
                return later && earlier_run.ended() && later->ended();
            },
            every);
        installed = second;
        ASSERT_TRUE(later);
        auto& later_run = *later;

        expect_sound(build(second, true), second);
        EXPECT_TRUE(fs::is_empty(drop()));
        EXPECT_EQ(later_run.exit_code(), 0) << later_run.output();
        EXPECT_EQ(later_run.said(), installed_words(second)) << later_run.output();
        const std::string said = earlier_run.said();
        if (earlier_run.exit_code() == 0) {
            // Installed, and then replaced by the newer one: it was the earlier program of that one.
            EXPECT_EQ(said, installed_words(first)) << earlier_run.output();
            EXPECT_EQ(read_text(earlier()), build(first, true));
            continue;
        }
        EXPECT_EQ(read_text(earlier()), build(before, true)) << "it was never in place";
        const auto replaced = fmt::format("Error: the service did not install it: update {} (SHA-256 {}), newer, handed "
                                          "over beside it by the same user, is put in place instead",
                                          second, testing::sha256_of(build(second, true)));
        const auto not_newer = fmt::format("Error: the service did not install it: it is not newer than what is installed "
                                           "(its number is {}, and the last one here is {}): sign it again",
                                           first, second);
        EXPECT_TRUE(said == replaced || said == not_newer) << earlier_run.output();
    }
}

// One user flooding the drop folder with thousands of names of its own, written again and again,
// while another user updates, the watcher passing once a second as it does: the other user's
// build is installed, and its run told so.
TEST_F(UsersAtTheDropFolderTest, OneUsersFloodLeavesAnothersUpdateToBeInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be other users";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    std::string names;
    for (int i = 0; i < 1500; ++i) names += HandOverNames{testing::kNobodyUser, fmt::format("{:016x}", i)}.program() + "\n";
    write_text(builds() / "flood", names);
    const auto flood = testing::nobody_beside(fmt::format(
        "cd '{}' && while :; do while read n; do printf junk > \"$n\"; printf junk > \"$n.sig\"; done < '{}'; sleep 0.2; "
        "done 2>/dev/null",
        drop().string(), (builds() / "flood").string()));
    ASSERT_TRUE(test::eventually(
        [&] { return std::distance(fs::directory_iterator(drop()), fs::directory_iterator()) >= 3000; }));

    const auto seq = kFirstSeq + 1;
    Run run(*this, *daemon, seq);
    serve_until([&] { return run.ended(); }, 1s);
    flood->signal(SIGKILL);
    EXPECT_EQ(run.exit_code(), 0) << run.output();
    EXPECT_EQ(run.said(), installed_words(seq)) << run.output();
    expect_sound(build(seq, true), seq);
    // The flood's answers, which nobody comes for, are few.
    std::size_t answers = 0;
    for (const auto& entry : fs::directory_iterator(program_folder())) {
        answers += entry.path().filename().string().starts_with(fmt::format("update-result.{}.", testing::kNobodyUser));
    }
    EXPECT_LE(answers, kMostAnswersOfAUser);
}

// Six updates of one user at once, more than the service keeps waiting of one user, the watcher
// passing once a second as it does and as often as it can: the newest build ends in place and
// runs, nothing is left in the drop folder, and each run is told truly what became of its own
// build: installed; not installed, a newer one of the same user's being put in place instead;
// refused as not newer than one installed before it was judged; or refused as one too many at
// once. None is taken away unanswered, or while it is written.
TEST_F(UsersAtTheDropFolderTest, SixUpdatesOfOneUserAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    constexpr std::uint64_t kRuns = 6;
    const std::pair<const char*, std::chrono::milliseconds> timings[] = {{"once a second", 1s}, {"at once", 10ms}};
    auto installed = kFirstSeq;
    for (const auto& [shows, every] : timings) {
        SCOPED_TRACE(fmt::format("the watcher passing {}", shows));
        const auto first = installed + 10;
        const auto newest = first + kRuns - 1;
        std::vector<std::unique_ptr<Run>> runs;
        for (auto seq = first; seq <= newest; ++seq) runs.push_back(std::make_unique<Run>(*this, *nobody, seq));
        serve_until([&] { return std::ranges::all_of(runs, [](const auto& run) { return run->ended(); }); }, every);
        installed = newest;

        expect_sound(build(newest, true), newest);
        EXPECT_TRUE(fs::is_empty(drop()));
        for (auto seq = first; seq <= newest; ++seq) {
            auto& run = *runs[seq - first];
            const auto said = run.said();
            if (run.exit_code() == 0) {
                EXPECT_EQ(said, installed_words(seq)) << run.output();
                continue;
            }
            std::vector<std::string> true_words{
                "Error: the service did not install it: more updates of the same user's waited at once than the 4 the "
                "service keeps, and newer ones go first: hand it over again once they are answered"};
            for (auto later = seq; later <= newest; ++later) {
                if (later > seq) {
                    true_words.push_back(fmt::format("Error: the service did not install it: update {} (SHA-256 {}), newer, "
                                                     "handed over beside it by the same user, is put in place instead",
                                                     later, testing::sha256_of(build(later, true))));
                }
                true_words.push_back(fmt::format("Error: the service did not install it: it is not newer than what is "
                                                 "installed (its number is {}, and the last one here is {}): sign it again",
                                                 seq, later));
            }
            EXPECT_NE(std::ranges::find(true_words, said), true_words.end()) << "update " << seq << ": " << run.output();
        }
    }
}

// Another user fills the program's disk through the drop folder the moment a user's hand-over is
// whole (before the watcher's next pass), and keeps it full: the service refuses the build for
// the full disk and answers where a full program disk does not reach (the machine's runtime
// folder); the user is told so, without the build handed over again, the earlier program runs
// throughout, and no empty answer file stays beside the program. Once the other user has gone, a
// later build installs.
TEST_F(UsersAtTheDropFolderTest, TheDiskFilledByAnotherUserTheMomentAHandOverIsWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk and to be other users";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto why = lay_out_on_a_small_disk();
    ASSERT_TRUE(why.empty()) << why;
    const auto earlier_build = read_text(installed());
    const auto whole_hand_over = [&] {
        for (const auto& entry : fs::directory_iterator(drop())) {
            const auto name = read_drop_name(entry.path().filename().string());
            if (name && name->role == DropRole::Signature && name->hand_over.user == testing::kNobodyUser &&
                entry.file_size() > 0) {
                return true;
            }
        }
        return false;
    };
    const auto seq = kFirstSeq + 1;
    bool filled = false;
    {
        Run run(*this, *nobody, seq);
        serve_until([&] { return run.ended(); }, 1s, [&] {
            if (!filled && whole_hand_over()) {
                fill_the_disk_as_daemon_with_hand_overs_being_written();
                filled = true;
            }
        });
        ASSERT_TRUE(filled);
        const auto said = run.said();
        EXPECT_EQ(run.exit_code(), 1) << run.output();
        EXPECT_TRUE(said.starts_with("Error: the service did not install it: ")) << run.output();
        EXPECT_NE(said.find("No space left on device"), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("; handed"), run.output().rfind("; handed")) << "handed over again: " << run.output();
        expect_sound(earlier_build, kFirstSeq);
    }
    for (const auto& entry : fs::directory_iterator(program_folder())) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with("update-result.") && name.ends_with(".tmp")) << name << " is left";
        EXPECT_FALSE(name.starts_with(fmt::format("update-result.{}.", testing::kNobodyUser))) << name;
    }

    stop_the_filling();
    EXPECT_TRUE(fs::is_empty(drop()));
    const auto later = load_update_seq(host()) + 1;
    Run run(*this, *nobody, later);
    serve_until([&] { return run.ended(); }, 1s);
    EXPECT_EQ(run.exit_code(), 0) << run.output();
    EXPECT_EQ(run.said(), installed_words(later)) << run.output();
    expect_sound(build(later, true), later);
}

// Another user's junk under names that carry the victim's id: `daemon` writes thousands of names
// of `nobody`'s own (with tags that sort before any random one), and writes them again and again,
// while `nobody` updates, the watcher passing once a second as it does. The junk costs its maker's
// share of each look alone: nobody's build is installed, and its run told so.
TEST_F(UsersAtTheDropFolderTest, AnotherOwnersJunkUnderTheVictimsIdLeavesTheVictimsUpdateToBeInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be other users";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string names;
    for (int i = 0; i < 1500; ++i) {
        names += HandOverNames{testing::kNobodyUser, fmt::format("0000{:012x}", i)}.program() + "\n";
    }
    write_text(builds() / "junk", names);
    const auto junk = testing::daemon_beside(fmt::format(
        "cd '{}' && while :; do while read n; do printf junk > \"$n\"; printf junk > \"$n.sig\"; done < '{}'; sleep 0.2; "
        "done 2>/dev/null",
        drop().string(), (builds() / "junk").string()));
    ASSERT_TRUE(test::eventually(
        [&] { return std::distance(fs::directory_iterator(drop()), fs::directory_iterator()) >= 3000; }));

    const auto seq = kFirstSeq + 1;
    Run run(*this, *nobody, seq);
    serve_until([&] { return run.ended(); }, 1s);
    junk->signal(SIGKILL);
    EXPECT_EQ(run.exit_code(), 0) << run.output();
    EXPECT_EQ(run.said(), installed_words(seq)) << run.output();
    expect_sound(build(seq, true), seq);
}

// The machine's runtime folder where every user may make folders (a `run` open to all, as /tmp is):
// another user makes the service's runtime folder first, or the answers folder in one every user
// may change (as a folder, or as a link to a folder of its own). The service uses neither: it says
// why in its log, answers beside the program, and writes nothing into the other user's folders;
// updates go on, and each run is told that its build is installed.
TEST_F(UsersAtTheDropFolderTest, ARuntimeFolderOfAnotherUsersIsPassedOverWithWordsAndUpdatesGoOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto run = temp_.path() / "run";
    const auto runtime = run / "corvane";
    const auto answers = runtime / "update-results";
    const auto theirs = run / "theirs";
    struct Case {
        const char* shows;
        std::string script;  // nobody's, in the runtime folder's place
        fs::path made;       // the folder nobody made, which root must leave empty
        std::string why;
        mode_t runtime_mode = 0;  // root's runtime folder first, with this mode, when not 0
    };
    const Case cases[] = {
        {"the runtime folder made by nobody", fmt::format("mkdir -m 0777 '{}'", runtime.string()), runtime,
         fmt::format("{} is nobody's, not root's", runtime.string())},
        {"the answers folder made by nobody", fmt::format("mkdir -m 0777 '{}'", answers.string()), answers,
         fmt::format("{} may be changed by others than root", runtime.string()), 01777},
        {"the answers folder a link to nobody's folder",
         fmt::format("mkdir -m 0777 '{0}' && ln -s '{0}' '{1}'", theirs.string(), answers.string()), theirs,
         fmt::format("{} may be changed by others than root", runtime.string()), 01777},
    };
    auto seq = kFirstSeq;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        std::error_code ignored;
        fs::remove_all(run, ignored);
        fs::remove_all(theirs, ignored);
        fs::create_directories(run);
        fs::permissions(run, fs::perms(01777));
        if (c.runtime_mode) {
            fs::create_directory(runtime);
            ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
        }
        const auto made = testing::as_nobody(c.script);
        ASSERT_EQ(made.exit_code, 0) << made.output();
        test::LogCapture log;
        seq += 10;
        Run update(*this, *nobody, seq);
        serve_until([&] { return update.ended(); }, 1s);
        EXPECT_EQ(update.exit_code(), 0) << update.output();
        EXPECT_EQ(update.said(), installed_words(seq)) << update.output();
        expect_sound(build(seq, true), seq);
        EXPECT_TRUE(fs::is_empty(c.made)) << "root wrote into nobody's folder";
        EXPECT_TRUE(log.has(fmt::format("WARN update: {}: answers to users' own hand-overs are written beside the program, "
                                        "as a service of an earlier build did",
                                        c.why)))
            << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
}

// What stands under the names of a user's answer in the answers folder as the service answers (a
// FIFO under its temporary name, which would hold whoever opens it to write until a reader came;
// a link under its name to another user's file): replaced, never waited on nor written through,
// with words in the log; the update goes on, and its run is told that its build is installed.
TEST_F(UsersAtTheDropFolderTest, ALinkOrAFifoUnderAnAnswersNamesIsPassedOverWithWordsAndTheUpdateGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto answers = temp_.path() / "run/corvane/update-results";
    const auto victim = temp_.path() / "victim";
    write_text(victim, "kept");
    ASSERT_EQ(::chown(victim.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::vector<fs::path> planted;
    const auto plant = [&] {
        if (!planted.empty()) return;
        for (const auto& entry : fs::directory_iterator(drop())) {
            const auto name = read_drop_name(entry.path().filename().string());
            if (!name || name->role != DropRole::Signature || entry.file_size() == 0) continue;
            const auto answer = answers / answer_name(name->hand_over);
            auto temporary = answer;
            temporary.replace_extension("tmp");
            ASSERT_EQ(::mkfifo(temporary.c_str(), 0666), 0);
            fs::create_symlink(victim, answer);
            planted = {temporary, answer};
        }
    };
    // Made as a service that ran before made it.
    ASSERT_TRUE(platform::create_system_folder(answers));
    test::LogCapture log;
    const auto seq = kFirstSeq + 1;
    // A watcher held for good at the FIFO would hold the test too: it ends instead.
    ::alarm(120);
    {
        Run update(*this, *nobody, seq);
        serve_until([&] { return update.ended(); }, 1s, plant);
        ::alarm(0);
        ASSERT_EQ(planted.size(), 2u);
        EXPECT_EQ(update.exit_code(), 0) << update.output();
        EXPECT_EQ(update.said(), installed_words(seq)) << update.output();
    }
    expect_sound(build(seq, true), seq);
    EXPECT_EQ(read_text(victim), "kept");
    for (const auto& path : planted) {
        EXPECT_TRUE(log.has(fmt::format("WARN update: {} is not a file of the service's answers: it is replaced", path.string())))
            << path << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UpdateCrashTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::update

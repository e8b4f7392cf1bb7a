#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/update/signature_file.hpp"
#include "corvane/update/update_folder.hpp"

namespace corvane::update {
struct PendingUpdate;
struct PendingWork;
struct ProgramFiles;
struct DropTurns;
}

// The service's watcher of its drop folder: once a second it looks for signature files there,
// under the shared names or under a user's own names (from that user only), and judges one of
// them, each owner's in turn (of an owner's, the newest build, else the oldest hand-over), with the
// PC's update key and last sequence number, together with the program of the same owner's beside
// it; when it is good it puts the hashed private copy of
// the program in place of the installed one (the earlier one kept beside it), starts
// `finish-update` from the earlier file, answers "installing" and, once that `finish-update` has
// said that it is there, asks the service to stop; `finish-update` then starts the service on the
// new program or puts the earlier one back. Every refusal is answered "rejected" with its reason,
// and takes only its owner's files away; an owner's older builds waiting beside the one put in
// place are answered "replaced". Each hand-over is answered in its own file (`answer_name`).
//
// An update is recorded as pending (with its number) before the program folder changes, and
// nothing else is judged while it is: an update that a crash left unfinished, with nobody at
// work on it, is taken up again where it stopped. So no build is installed twice, none numbered
// above the record is ever in place (and none at or below it is taken), and every crash leaves a
// whole program under the installed name with something on its way to finish the update.
namespace corvane::update {

// Starts the earlier program with the single word `finish-update`, detached, its standard input
// and error connected to nothing and its standard output a pipe to this process, on which it
// says that it is there for the update: a line "finishing" and the update's mark, which needs no
// disk.
Result<platform::ChildLines> start_finish_update(const std::filesystem::path& earlier_program);

// The line by which `finish-update` tells the watcher that it is there for the update with that
// mark.
std::string finish_there_line(std::string_view mark);

// Whether this process runs that very file (by device and inode, not by its name).
bool this_process_runs(const std::filesystem::path& program);

struct UpdateWatch {
    std::filesystem::path shared_folder;  // the drop folder
    std::filesystem::path host_folder;    // the service's host state folder (update-seq.json)
    UpdateKey key{};
    UpdatePlaces places{};                // for update-result.json
    std::function<void()> request_stop{};
    // The seams a test replaces: the installed program's path (the service's program, which an
    // update replaces), the start of `finish-update` (with what it says, where it can be heard),
    // the clock of the drop folder's clean-up and the time between passes.
    std::function<Result<std::filesystem::path>()> program_path{};
    std::function<Result<std::optional<platform::ChildLines>>(const std::filesystem::path&)> start_finish{
        [](const std::filesystem::path& program) -> Result<std::optional<platform::ChildLines>> {
            auto started = start_finish_update(program);
            if (!started) return fail(std::move(started.error()));
            return std::optional(std::move(*started));
        }};
    // Whether the service's process (this one) runs that program file: the very file, not only one
    // of that name.
    std::function<bool(const std::filesystem::path&)> runs_program_file{};
    std::function<std::chrono::steady_clock::time_point()> now{std::chrono::steady_clock::now};
    std::function<std::chrono::system_clock::time_point()> wall_now{std::chrono::system_clock::now};
    std::chrono::milliseconds pass_interval{1000};
    std::chrono::milliseconds abandoned_after{kAbandonedAfter};
    // How long `finish-update` has, once started, to say that it is there (with its guard) before
    // it is started again.
    std::chrono::milliseconds finish_patience{std::chrono::seconds(10)};
};

// The watcher's passes, with what it keeps from one to the next.
class UpdateWatcher {
public:
    explicit UpdateWatcher(UpdateWatch watch);
    ~UpdateWatcher();
    UpdateWatcher(const UpdateWatcher&) = delete;
    UpdateWatcher& operator=(const UpdateWatcher&) = delete;

    // One pass without its wait: true once an update is in place and its `finish-update` has
    // come (the stop has been asked for).
    bool pass();

    // What `finish-update` was started with stays open until this process ends: the service's
    // end, not the watcher's, tells it that the process that started it is gone.
    void keep_finish_pipes_open();

private:
    // A request: the signature file of a hand-over and its owner, whose program beside it is
    // the one judged, and when the first of its files was first seen.
    struct Request;
    // A request whose signature file was read for its turn, and the number it carries when it
    // is this PC's key's and newer than the last one installed.
    struct ReadRequest;
    // Keeps the drop folder to what `update` puts there: the files of hand-overs, each a regular
    // file (and one under a user's own names that user's). Anything else goes at once, and so
    // does a file left without its signature file for longer than a hand-over takes, counted from
    // when this watcher first saw it there (its owner can renew its time stamps): with the
    // folder's sticky bit, nobody but the watcher could take it out of another user's way. Looks
    // at a bounded part of the folder at each pass, shared out among the users its names carry.
    // Gives the requests found, ordered by owner and then by when they were first seen.
    std::vector<Request> sweep();
    // A name read in this reading of the folder: noted so, and when it was first seen, if it was.
    std::optional<std::chrono::steady_clock::time_point> still_there(const std::string& name);
    // When the file of that name and owner was first seen (now, the first time).
    std::chrono::steady_clock::time_point first_seen(const std::string& name, std::uint32_t owner,
                                                     std::chrono::steady_clock::time_point now, std::uint64_t scan);
    // The requests of the next owner after the one whose turn was last: no user's requests keep
    // another's waiting.
    std::vector<Request> next_turn(const std::vector<Request>& requests);
    // Takes one of the owner's requests: the newest build of this PC's key's, which makes the
    // owner's older ones beside it "replaced" once it is in place, else the oldest, whose refusal
    // says why; true once an update is in place and its `finish-update` has come.
    bool take_turn(const std::vector<Request>& requests, std::optional<platform::FileLock>& lock);
    // Answers and takes away the owner's own hand-overs left waiting after its turn beyond
    // kMostOwnHandOvers (the newest numbered stay): each is refused, for what its signature file
    // says, or as one too many at once.
    void answer_beyond_limit(std::vector<const ReadRequest*> waiting);
    // The request's signature file, when there is one to judge: its owner's, a plain file, and not
    // one whose refusal was answered already.
    std::optional<std::string> read_request(const Request& request);
    struct Installed {
        std::uint64_t seq = 0;
        std::string sha256{};
    };
    // Judges the request and answers it, then takes its files away; the update, once in place.
    std::optional<Installed> take(const ReadRequest& request);
    // Writes the request's answer in its own file (pruning the users' answers after one to a
    // user's own names).
    void write_answer(const Request& request, const Outcome& outcome);
    void prune_answers_now();
    // The earlier program's name, which `finish-update` and the step before each start run from
    // and a roll-back puts back, gone by a fault (a put-back that renamed that very file, say), or
    // held by what is no program (a link, a folder, a FIFO, an empty file or one nobody may run,
    // which goes, said in the log), while no update is on its way: once the program in place has
    // kept the service running for `kProvenAfter`, it is given that name as well, as a second name
    // of its file. Looked at once in each of the service's lives.
    void name_the_earlier_program_again();
    // Sets aside the request's files that are its owner's; another user's file under one of its
    // names is no part of it.
    void set_aside_hand_over(const Request& request);
    // Takes the entry out of the drop folder, whatever it is, and deletes it without following
    // a link.
    void set_aside(const std::filesystem::path& entry);

    Result<Installed> judge(const Request& request, std::span<const std::uint8_t> signature, bool& copied);
    Status swap(const std::filesystem::path& copy, const SignedUpdate& update, const std::string& mark,
                const Request& request);

    // Where the program files are (update_recovery.hpp), beside the installed program.
    // What a request's refusal for its signature file says.
    Error refusal(const UpdateError& error, std::span<const std::uint8_t> signature);
    Result<ProgramFiles> program_files();
    // What taking an update up (update_recovery.hpp) works with: this watcher's folders, and its
    // start of `finish-update`.
    PendingWork pending_work();
    // Takes up an update a crash left unfinished, once in this service's life (update_recovery.hpp),
    // and awaits its `finish-update` when the new program is to be tried.
    void resume(PendingUpdate pending);

    // Starts `finish-update` from the earlier program, and keeps what it will say.
    Status start_finish(const std::filesystem::path& earlier);
    // The service is asked to stop only once the `finish-update` started for the pending update
    // has said that it is there, with its guard: on the pipe it was started with (a word that
    // needs no disk), or by counting its start in the record (one that a guard started). One that
    // never came up then leaves the service running. It is started again after
    // `finish_patience`, up to kMostFinishTries times; then the update is given up, the earlier
    // program put back and the request answered "rejected".
    void await_finish(const PendingUpdate& pending);
    // True once it has come and the stop has been asked for.
    bool finish_has_come();
    // Whether a `finish-update` started here has said on its pipe that it is there for the update.
    bool finish_said_it_is_there();
    void start_finish_again();
    void give_up_on_finish();
    Status put_back(const ProgramFiles& files);

    UpdateWatch watch_;
    // Refused signature files whose deletion failed, by name, and the reading of the whole folder
    // they were there in last: the same bytes are deleted again, not judged again.
    struct Remembered {
        std::string bytes{};
        std::uint64_t scan = 0;
    };
    std::map<std::string, Remembered> remembered_{};
    std::uint64_t swept_ = 0;
    // Where the looks at the drop folder are.
    std::unique_ptr<DropTurns> turns_;
    // When each file of a hand-over (by name) was first seen, whose it was then (another owner's
    // file under the name is another hand-over), and in which reading of the whole folder it was
    // there last: a name not there for a whole reading is a new hand-over's when it comes again.
    struct Seen {
        std::uint32_t owner = 0;
        std::chrono::steady_clock::time_point since{};
        std::uint64_t scan = 0;
    };
    std::map<std::string, Seen> seen_{};
    // The answers folder is made when the watcher starts; the answers of users' own hand-overs
    // are pruned then and whenever it writes one.
    bool answers_pruned_ = false;
    // The owner of the request judged last.
    std::optional<std::uint32_t> last_owner_{};
    // Since when the watcher has passed in this service's life, and whether the earlier program's
    // name has been looked at. As long as `finish-update` holds a new program running the service
    // before it counts as running.
    std::optional<std::chrono::steady_clock::time_point> running_since_{};
    bool earlier_named_ = false;
    static constexpr std::chrono::seconds kProvenAfter{10};
    // A pending update is taken up once in the service's life; a lock that cannot be taken is said
    // once.
    bool taken_up_ = false;
    bool lock_failed_ = false;
    // The update whose `finish-update` is awaited: the record as it was when that was started,
    // since when it has been awaited, and how many times it has been started.
    struct Awaited {
        std::string mark{};
        std::uint64_t seq = 0;
        std::string sha256{};
        // The hand-over's signature file's name, and the owner of its files: where it is answered.
        std::string request{};
        std::optional<std::uint32_t> owner{};
        std::uint32_t finish_starts = 0;
        std::chrono::steady_clock::time_point since{};
        int starts = 0;
    };
    std::optional<Awaited> awaited_{};
    // What each `finish-update` started for the awaited update says.
    std::vector<platform::ChildLines> finish_pipes_{};
    static constexpr int kMostFinishTries = 3;
};

// The thread's body: passes until one update is in place.
void update_folder_loop(UpdateWatch watch);

}  // namespace corvane::update

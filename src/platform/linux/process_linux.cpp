/*
 * Starts programs, waits for them or follows them, and answers questions about running processes
 * from /proc. Programs run as this process's own user go through posix_spawn: SpawnSettings
 * gathers the file actions, which the child carries out in the order they were added, so closing
 * the remaining descriptors has to be added last. A program for another user goes through fork and
 * execve, with its strings built before the fork and a pipe bringing back the child's errno. A
 * started child is either waited for before the call returns or handed on by pidfd to be collected
 * when it ends, except where no pidfd could be had. The line functions are the two sides of one
 * pipe: ChildLines reads what a child writes to its standard output, and tell_starter and
 * starter_has_gone work on this process's own.
 */
#include "corvane/platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/platform/console_session.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/own_children.hpp"
#include "linux/owned_descriptor.hpp"
#include "linux/user_account.hpp"

// Programs started through posix_spawn inherit this environment as it is; start_process_as_user
// builds a separate one for the user instead.
extern char** environ;

namespace corvane::platform {

namespace {

// posix_spawn's attributes and file actions, released whatever happens. The program starts with
// SIGPIPE's default, whatever this process does with it (the X layer ignores it).
class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_init(&actions_);
        // An ignored signal stays ignored across exec, so the default has to be asked for by name;
        // otherwise the program would get EPIPE from a write where it expects to be ended.
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    // Not copyable: the destructor of each copy would destroy the same attributes and file
    // actions.
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Turns the command's wishes into attributes and file actions and returns 0 or the errno value
    // of the first step that failed. The posix_spawn calls return their error rather than setting
    // errno, so the value must be carried along by the caller.
    int apply(const ProcessCommand& command) {
        if (command.no_window) {
            // Setting the flags replaces the earlier ones, so SETSIGDEF is named again: with
            // SETSID alone the SIGPIPE default set in the constructor would be lost. The new
            // session leaves the program without a controlling terminal.
            if (const int error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID))
                return error;
        }
        if (command.null_stdio) {
            if (const int error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return error;
            for (const int fd : {1, 2}) {
                if (const int error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0)) return error;
            }
        }
        if (!command.working_folder.empty()) {
            // The folder changes in the child before the program is executed, so a relative
            // program path is looked up from the working folder, not from this process's current
            // one.
            if (const int error = ::posix_spawn_file_actions_addchdir_np(&actions_, command.working_folder.c_str())) return error;
        }
        return 0;
    }

    // After every other action: the child keeps only its standard streams of what this process
    // has open (a descriptor made without close-on-exec by a library, or inherited from whoever
    // started this process, is no business of the child's).
    int close_the_rest() { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    // For callers that route standard streams into a pipe: their actions are added after apply and
    // before close_the_rest, which would otherwise close the pipe's descriptor before it is
    // duplicated.
    posix_spawn_file_actions_t* mutable_actions() { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// Starts the program with the settings made so far (`error`: a failure making them), closing the
// rest of this process's descriptors in it.
Result<pid_t> spawn_with(const ProcessCommand& command, SpawnSettings& settings, int error) {
    // The argument pointers lead into these strings, so `words` must be complete before the first
    // pointer is taken and must live until posix_spawn has returned.
    std::vector<std::string> words{};
    words.push_back(command.program.string());
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    if (error == 0) error = settings.close_the_rest();
    pid_t pid = 0;
    if (error == 0) {
        // posix_spawn takes the path as given and does not search PATH. The program's path is also
        // its argv[0].
        error = ::posix_spawn(&pid, command.program.c_str(), settings.actions(), settings.attributes(),
                              argv.data(), environ);
    }
    if (error != 0) {
        return fail(system_error(std::error_code(error, std::system_category()))
                        .context(fmt::format("could not start {}", command.program.string())));
    }
    return pid;
}

Result<pid_t> spawn_program(const ProcessCommand& command) {
    SpawnSettings settings;
    const int error = settings.apply(command);
    return spawn_with(command, settings, error);
}

// Gives -1 with errno set where the system cannot open one. The child must not have been collected
// yet, or its number could already belong to another process.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<ProcessId> start_process(const ProcessCommand& command) {
    auto started = spawn_program(command);
    if (!started) return std::unexpected(std::move(started.error()));
    // Nobody waits for it here: it is collected when it ends.
    collect_when_ended(open_pidfd(*started));
    return static_cast<ProcessId>(*started);
}

// Blocks until the program has ended. An end by signal is told the way shells tell it, as 128 plus
// the signal's number: SIGKILL is 9, so it gives 137, the same as a program that exits with 137
// itself.
Result<std::int32_t> run_process(const ProcessCommand& command) {
    auto started = spawn_program(command);
    if (!started) return std::unexpected(std::move(started.error()));
    int status = 0;
    while (::waitpid(static_cast<pid_t>(*started), &status, 0) == -1) {
        // A signal handled by this process interrupts the wait without the child having ended, so
        // EINTR asks again.
        if (errno != EINTR) return fail(last_system_error().context(fmt::format("could not wait for {}", command.program.string())));
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

Result<ProcessOutput> run_process_for_output(const ProcessCommand& command) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return fail(last_system_error().context(fmt::format("could not start {}", command.program.string())));
    }
    // Owned from here on, so that the early returns below leave neither end open.
    OwnedDescriptor reading(ends[0]);
    OwnedDescriptor writing(ends[1]);

    std::vector<std::string> words{command.program.string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    ProcessCommand own = command;
    // The streams are laid out here instead of by apply, since null_stdio would send the output to
    // /dev/null. Standard input is /dev/null in every case, so a program that reads it meets its
    // end at once.
    own.null_stdio = false;
    int error = settings.apply(own);
    if (error == 0) error = ::posix_spawn_file_actions_addopen(settings.mutable_actions(), 0, "/dev/null", O_RDONLY, 0);
    // With errors_only the pipe carries standard error and the output is dropped, and
    // errors_with_output then has no effect. Otherwise the pipe carries the output, joined by
    // standard error if errors_with_output asks for it; if not, standard error stays the one
    // inherited from this process.
    if (error == 0 && command.errors_only) {
        error = ::posix_spawn_file_actions_addopen(settings.mutable_actions(), 1, "/dev/null", O_WRONLY, 0);
        if (error == 0) error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.get(), 2);
    } else if (error == 0) {
        error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.get(), 1);
    }
    if (error == 0 && command.errors_with_output && !command.errors_only) {
        error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.get(), 2);
    }
    if (error == 0) error = settings.close_the_rest();
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawn(&pid, command.program.c_str(), settings.actions(), settings.attributes(), argv.data(), environ);
    }
    if (error != 0) {
        return fail(system_error(std::error_code(error, std::system_category()))
                        .context(fmt::format("could not start {}", command.program.string())));
    }
    // This process's own writing end has to go before the loop below: read gives 0 only once
    // nobody holds one, so keeping it would leave the loop waiting forever.
    writing = OwnedDescriptor();

    ProcessOutput output;
    std::array<char, 4096> buffer{};
    while (true) {
        // The output is read to its end before the wait. The other way round, a program that fills
        // the pipe would wait for a reader while this process waits for the program. A descendant
        // that inherited the writing end also keeps the loop going until it closes it.
        const ssize_t got = ::read(reading.get(), buffer.data(), buffer.size());
        if (got > 0) {
            output.standard_output.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return fail(last_system_error().context(fmt::format("could not wait for {}", command.program.string())));
    }
    output.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return output;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

// An empty optional means that the process is gone, which is not an error; a failure means that
// its parent could not be read. ESRCH and ENOENT on opening count as gone.
Result<std::optional<ProcessId>> parent_process(ProcessId process) {
    const auto path = fmt::format("/proc/{}/stat", process);
    const OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() == -1) {
        if (errno == ENOENT || errno == ESRCH) return std::optional<ProcessId>();
        return fail(last_system_error().context(fmt::format("could not see which process started process {}", process)));
    }
    std::array<char, 1024> text{};
    ssize_t count = 0;
    do {
        // The first kilobyte is enough, as the parent's id is the fourth field, right after the
        // short name and the state.
        count = ::read(file.get(), text.data(), text.size() - 1);
    } while (count == -1 && errno == EINTR);
    // A process that ended between the two steps reads as nothing.
    if (count <= 0) return std::optional<ProcessId>();
    // "pid (name) state ppid ...": the name may hold anything, so its last ')' ends it.
    const std::string_view line(text.data(), static_cast<std::size_t>(count));
    // With "42 (sh) S 7 42" the last ')' is at 6, so the parent's id starts at 6 + 4 = 10 and, cut
    // at the next space, reads "7". Searching from the front would go wrong on a name such as "a)
    // b".
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 4 > line.size()) {
        return fail("could not read which process started process {}: {} is not as the system writes it", process, path);
    }
    auto rest = line.substr(close + 4);  // past ") S "
    rest = rest.substr(0, rest.find(' '));
    ProcessId parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // The whole field must be digits: an empty field, a number too large for ProcessId or trailing
    // characters fail rather than give a wrong parent.
    if (error != std::errc() || end != rest.data() + rest.size()) {
        return fail("could not read which process started process {}: {} is not as the system writes it", process, path);
    }
    return std::optional(parent);
}

ChildLines::ChildLines(int descriptor) : descriptor_(descriptor) {
    // Read as the lines come, never waiting for one.
    const int flags = ::fcntl(descriptor_, F_GETFL);
    // Only the reading end's open file changes; the child's writing end is a separate one, so its
    // writes still wait when the pipe is full.
    if (flags != -1) (void)::fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK);
}

// The source is left with -1, so its destructor does not close the descriptor the new object now
// owns.
ChildLines::ChildLines(ChildLines&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), pending_(std::move(other.pending_)), ended_(other.ended_) {}

ChildLines& ChildLines::operator=(ChildLines&& other) noexcept {
    // Without this check a self-move would close the descriptor and then go on holding its number.
    if (this == &other) return *this;
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    pending_ = std::move(other.pending_);
    ended_ = other.ended_;
    return *this;
}

ChildLines::~ChildLines() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Takes what the pipe holds now and returns. The bound on pending_ keeps a child that writes
// without pause from growing it endlessly; the last read may go past it by up to 511 bytes. A full
// buffer stops the reading, so the pipe's end is noticed only after next_line has made room.
void ChildLines::read_what_came() {
    if (descriptor_ < 0 || ended_) return;
    std::array<char, 512> buffer{};
    while (pending_.size() < kMostChildLineBytes) {
        const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
        if (got > 0) {
            pending_.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            ended_ = true;
            return;
        } else if (errno != EINTR) {
            // Most often EAGAIN, meaning nothing more has come yet. It does not count as the end,
            // so the next call tries again.
            return;
        }
    }
}

// Gives one line without its newline, or nothing while the line is incomplete and below the bound.
std::optional<std::string> ChildLines::next_line() {
    read_what_came();
    const auto end = pending_.find('\n');
    if (end == std::string::npos && pending_.size() < kMostChildLineBytes) return std::nullopt;
    // A line cut at the bound leaves its rest for the next one.
    const auto length = std::min(end, kMostChildLineBytes);
    std::string line = pending_.substr(0, length);
    // The newline goes with the line it ends: from "ab\ncd", `end` and `length` are both 2, so
    // three characters are erased and "cd" stays. A line cut at the bound has no newline there, so
    // exactly `length` characters go.
    pending_.erase(0, end == length ? length + 1 : length);
    return line;
}

// Tells that the writing side is closed, not that the lines are used up: pending_ may still hold
// some, so take them with next_line as well.
bool ChildLines::ended() {
    read_what_came();
    return ended_;
}

// Lets go of the descriptor without closing it, so the pipe keeps a reader while this process
// lives and the child's later writes do not fail with EPIPE. Nothing more is read through this
// object; lines already in pending_ can still be taken.
void ChildLines::keep_open_until_exit() { descriptor_ = -1; }

Result<ChildLines> start_process_with_lines(const ProcessCommand& command) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return fail(last_system_error().context(fmt::format("could not start {}", command.program.string())));
    }
    ChildLines lines(ends[0]);
    OwnedDescriptor writing(ends[1]);

    SpawnSettings settings;
    ProcessCommand own = command;
    own.null_stdio = false;
    int error = settings.apply(own);
    // apply would have sent the output to /dev/null too, so only input and errors are pointed
    // there here. Without null_stdio the child shares those two with this process.
    if (error == 0 && command.null_stdio) {
        error = ::posix_spawn_file_actions_addopen(settings.mutable_actions(), 0, "/dev/null", O_RDONLY, 0);
        if (error == 0) error = ::posix_spawn_file_actions_addopen(settings.mutable_actions(), 2, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.get(), 1);
    auto started = spawn_with(command, settings, error);
    if (!started) return std::unexpected(std::move(started.error()));
    // Nobody waits for it here: it is collected when it ends.
    collect_when_ended(open_pidfd(*started));
    return lines;
}

Status tell_starter(std::string_view line) {
    std::string text(line);
    text += '\n';
    // A starter that has gone raises SIGPIPE for this thread's write: it is held back and taken,
    // so that the write fails instead of ending the process.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    std::size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from what has been written.
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (wrote > 0) {
            written += static_cast<std::size_t>(wrote);
        } else if (wrote == -1 && errno == EINTR) {
            continue;
        } else {
            // A write that takes nothing and reports no error becomes EIO, so that the loop cannot
            // turn forever.
            error = wrote == -1 ? errno : EIO;
            break;
        }
    }
    if (error == EPIPE) {
        // The pending SIGPIPE must be taken before the old mask returns, or it would be delivered
        // then. The zero timeout means no waiting: where the process ignores SIGPIPE none is
        // pending, and EAGAIN ends the loop.
        const timespec now{};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) == -1 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) return fail(system_error(std::error_code(error, std::system_category())));
    return {};
}

bool starter_has_gone() {
    struct stat output {};
    // Only a pipe can tell that its reader is gone; with a terminal, a file or a closed standard
    // output the answer is false.
    if (::fstat(STDOUT_FILENO, &output) != 0 || !S_ISFIFO(output.st_mode)) return false;
    // The writing end of a pipe that nobody reads any more polls as an error.
    pollfd end{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&end, 1, 0) > 0 && (end.revents & POLLERR) != 0;
}

Result<bool> process_runs_file(ProcessId process, const std::filesystem::path& program) {
    struct stat file {};
    if (::stat(program.c_str(), &file) != 0) return fail(last_system_error().context(program.string()));
    // The link's target is the file the process runs, even one whose name has gone or been taken.
    struct stat running {};
    if (::stat(fmt::format("/proc/{}/exe", process).c_str(), &running) != 0) {
        if (errno == ENOENT || errno == ESRCH) return false;
        return fail(last_system_error().context(fmt::format("could not see what process {} runs", process)));
    }
    // Device and inode name the file itself, so a link to the program matches, while a program
    // replaced by a new file under the same name does not match processes still running the old
    // one.
    return running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

// Copies share one pidfd through the shared pointer, and the last of them closes it.
StartedProcess::StartedProcess(ProcessId id, int pidfd)
    : id_(id), watch_(std::shared_ptr<const int>(new int(pidfd), [](const int* fd) {
          ::close(*fd);
          delete fd;
      })) {}

bool StartedProcess::has_ended() const {
    if (watch_) {
        pollfd ended{*watch_, POLLIN, 0};
        // A pidfd becomes readable when its process ends and stays so after it has been collected.
        // The zero timeout makes this a question, not a wait.
        return ::poll(&ended, 1, 0) > 0;
    }
    int status = 0;
    pid_t answer = 0;
    do {
        answer = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    } while (answer == -1 && errno == EINTR);
    // 0 means still running. The child's id means it has ended and is collected by this very call;
    // later calls then get -1 with ECHILD, which counts as ended too, so the answer stays true.
    return answer != 0;
}

namespace {

// Everything the new process needs, made before fork: between fork and exec the child may only
// make system calls.
struct UserLaunch {
    UserAccount account{};
    std::vector<std::string> words{};
    std::vector<std::string> environment{};
};

Result<UserLaunch> prepare_launch(const ProcessCommand& command, const UserDesktop& desktop) {
    auto account = find_user_account(desktop.user);
    if (!account) return std::unexpected(std::move(account.error()));
    UserLaunch launch{.account = std::move(*account)};
    launch.words.push_back(command.program.string());
    launch.words.insert(launch.words.end(), command.args.begin(), command.args.end());
    launch.environment = user_environment_entries(launch.account, desktop.display);
    if (desktop.session) {
        // Only the session's own user's settings: another user's session tells this one nothing.
        const auto session = desktop_environment(*desktop.session);
        if (session.user == desktop.user) launch.environment = with_desktop_entries(std::move(launch.environment), session);
    }
    return launch;
}

// The pointers lead into the given strings, so the vector must stay unchanged until execve. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void child_fails(int report) {
    // Read first, as the write below may change errno. _exit skips the exit handlers and stream
    // buffers copied from the parent, which are the parent's to run and flush.
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// The child's side of the fork: only system calls, and the failure's errno to the parent.
[[noreturn]] void become_user(const ProcessCommand& command, const UserLaunch& launch, char* const* argv,
                              char* const* envp, int report) {
    if (command.no_window && ::setsid() == -1) child_fails(report);
    if (command.null_stdio) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null == -1 || ::dup2(null, 0) == -1 || ::dup2(null, 1) == -1 || ::dup2(null, 2) == -1) child_fails(report);
    }
    // The user's program sees nothing of what this process (root's) has open.
    if (!close_inherited_descriptors()) child_fails(report);
    if (!become_user_account(launch.account)) child_fails(report);
    // Comes after the change of account, so the home is entered with the user's rights. A home
    // that is missing or closed to the user does not stop the start: the program then begins in
    // "/".
    if (::chdir(launch.account.home.c_str()) == -1) (void)!::chdir("/");
    ::execve(command.program.c_str(), argv, envp);
    // execve returns only when it has failed.
    child_fails(report);
}

}  // namespace

Result<StartedProcess> start_process_as_user(const ProcessCommand& command, const UserDesktop& desktop) {
    auto launch = prepare_launch(command, desktop);
    if (!launch) return std::unexpected(std::move(launch.error()));
    auto argv = pointers(launch->words);
    auto envp = pointers(launch->environment);

    int report[2];
    // Close-on-exec is what signals success: a working execve closes the child's writing end, and
    // the read below gets 0 bytes.
    if (::pipe2(report, O_CLOEXEC) == -1) return fail(last_system_error());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        become_user(command, *launch, argv.data(), envp.data(), report[1]);
    }
    // Kept at once, since the close that follows may overwrite fork's errno.
    const int fork_error = errno;
    ::close(report[1]);
    if (pid == -1) {
        ::close(report[0]);
        return fail(system_error(std::error_code(fork_error, std::system_category())));
    }
    // The report pipe closes on a successful exec; an errno on it is the child's failure.
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got == -1 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        // The failed child is collected here, as it has not been handed to anyone else yet.
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return fail(system_error(std::error_code(child_error, std::system_category()))
                        .context(fmt::format("could not start {}", command.program.string())));
    }
    const int watch = open_pidfd(pid);
    // Without a pidfd, the id alone: has_ended collects it.
    if (watch == -1) return StartedProcess(static_cast<ProcessId>(pid));
    // The collector gets a duplicate, because the StartedProcess closes its own descriptor with
    // its last copy, which may be before the process ends.
    collect_when_ended(::fcntl(watch, F_DUPFD_CLOEXEC, 0));
    return StartedProcess(static_cast<ProcessId>(pid), watch);
}

}  // namespace corvane::platform

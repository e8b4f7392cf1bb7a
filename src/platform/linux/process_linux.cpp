#include "corvane/platform/process.hpp"

#include <array>
#include <cerrno>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/platform/console_session.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/own_children.hpp"
#include "linux/user_account.hpp"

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
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    int apply(const ProcessCommand& command) {
        if (command.no_window) {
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
    posix_spawn_file_actions_t* mutable_actions() { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

Result<pid_t> spawn_program(const ProcessCommand& command) {
    std::vector<std::string> words{};
    words.push_back(command.program.string());
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    int error = settings.apply(command);
    if (error == 0) error = settings.close_the_rest();
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawn(&pid, command.program.c_str(), settings.actions(), settings.attributes(),
                              argv.data(), environ);
    }
    if (error != 0) {
        return fail(system_error(std::error_code(error, std::system_category()))
                        .context(fmt::format("could not start {}", command.program.string())));
    }
    return pid;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<ProcessId> start_process(const ProcessCommand& command) {
    auto started = spawn_program(command);
    if (!started) return std::unexpected(std::move(started.error()));
    // Nobody waits for it here: it is collected when it ends.
    collect_when_ended(open_pidfd(*started));
    return static_cast<ProcessId>(*started);
}

Result<std::int32_t> run_process(const ProcessCommand& command) {
    auto started = spawn_program(command);
    if (!started) return std::unexpected(std::move(started.error()));
    int status = 0;
    while (::waitpid(static_cast<pid_t>(*started), &status, 0) == -1) {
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
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    };
    Descriptor reading{ends[0]};
    Descriptor writing{ends[1]};

    std::vector<std::string> words{command.program.string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    ProcessCommand own = command;
    own.null_stdio = false;
    int error = settings.apply(own);
    if (error == 0) error = ::posix_spawn_file_actions_addopen(settings.mutable_actions(), 0, "/dev/null", O_RDONLY, 0);
    if (error == 0 && command.errors_only) {
        error = ::posix_spawn_file_actions_addopen(settings.mutable_actions(), 1, "/dev/null", O_WRONLY, 0);
        if (error == 0) error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.fd, 2);
    } else if (error == 0) {
        error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.fd, 1);
    }
    if (error == 0 && command.errors_with_output && !command.errors_only) {
        error = ::posix_spawn_file_actions_adddup2(settings.mutable_actions(), writing.fd, 2);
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
    ::close(writing.fd);
    writing.fd = -1;

    ProcessOutput output;
    std::array<char, 4096> buffer{};
    while (true) {
        const ssize_t got = ::read(reading.fd, buffer.data(), buffer.size());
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

StartedProcess::StartedProcess(ProcessId id, int pidfd)
    : id_(id), watch_(std::shared_ptr<const int>(new int(pidfd), [](const int* fd) {
          ::close(*fd);
          delete fd;
      })) {}

bool StartedProcess::has_ended() const {
    if (watch_) {
        pollfd ended{*watch_, POLLIN, 0};
        return ::poll(&ended, 1, 0) > 0;
    }
    int status = 0;
    pid_t answer = 0;
    do {
        answer = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    } while (answer == -1 && errno == EINTR);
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void child_fails(int report) {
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
    if (::chdir(launch.account.home.c_str()) == -1) (void)!::chdir("/");
    ::execve(command.program.c_str(), argv, envp);
    child_fails(report);
}

}  // namespace

Result<StartedProcess> start_process_as_user(const ProcessCommand& command, const UserDesktop& desktop) {
    auto launch = prepare_launch(command, desktop);
    if (!launch) return std::unexpected(std::move(launch.error()));
    auto argv = pointers(launch->words);
    auto envp = pointers(launch->environment);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) == -1) return fail(last_system_error());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        become_user(command, *launch, argv.data(), envp.data(), report[1]);
    }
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
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return fail(system_error(std::error_code(child_error, std::system_category()))
                        .context(fmt::format("could not start {}", command.program.string())));
    }
    const int watch = open_pidfd(pid);
    // Without a pidfd, the id alone: has_ended collects it.
    if (watch == -1) return StartedProcess(static_cast<ProcessId>(pid));
    collect_when_ended(::fcntl(watch, F_DUPFD_CLOEXEC, 0));
    return StartedProcess(static_cast<ProcessId>(pid), watch);
}

}  // namespace corvane::platform

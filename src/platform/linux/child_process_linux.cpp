#include "corvane/platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/platform/command_line.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/child_start.hpp"
#include "linux/own_children.hpp"
#include "linux/owned_descriptor.hpp"
#include "linux/user_account.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_readable(int descriptor, int timeout_ms) {
    pollfd ended{descriptor, POLLIN, 0};
    int answer = 0;
    do {
        answer = ::poll(&ended, 1, timeout_ms);
    } while (answer < 0 && errno == EINTR);
    return answer > 0;
}

std::vector<char*> text_pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void child_start_fails(int report) {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

struct ChildLaunch {
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::optional<UserAccount> account;
    bool end_with_starter = false;
    // The writing end of the pipe its standard error goes into, or -1 for none.
    int error_output = -1;
};

// A megabyte: more than a child writes between two looks of a starter that looks every second.
constexpr int kErrorPipeSize = 1 << 20;

// The pipe a child's standard error goes into: the reading end, never waited on, and the
// writing end; both close at an exec.
Result<std::pair<OwnedDescriptor, OwnedDescriptor>> error_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == -1) return fail(last_system_error());
    OwnedDescriptor reading(ends[0]);
    OwnedDescriptor writing(ends[1]);
    // Above the standard streams, which the child sets after it takes the writing end (a
    // starter whose own were closed gets their numbers back from pipe2).
    if (writing.get() < 3) {
        writing = OwnedDescriptor(::fcntl(writing.get(), F_DUPFD_CLOEXEC, 3));
        if (!writing.valid()) return fail(last_system_error());
    }
    // A smaller pipe only makes a child that writes a lot wait a little longer.
    (void)::fcntl(reading.get(), F_SETPIPE_SZ, kErrorPipeSize);
    if (::fcntl(reading.get(), F_SETFL, O_NONBLOCK) == -1) return fail(last_system_error());
    return std::pair(std::move(reading), std::move(writing));
}

// The child's side of the fork: only system calls, and the failure's errno to the parent.
[[noreturn]] void become_child(const ChildStart& start, const ChildLaunch& launch, char* const* argv, char* const* envp,
                               pid_t starter, int report) {
    if (::setsid() == -1) child_start_fails(report);
    const int null = ::open("/dev/null", O_RDWR);
    const int error = launch.error_output == -1 ? null : launch.error_output;
    if (null == -1 || ::dup2(null, 0) == -1 || ::dup2(null, 1) == -1 || ::dup2(error, 2) == -1) child_start_fails(report);
    if (null > 2) ::close(null);
    if (!close_inherited_descriptors()) child_start_fails(report);
    if (launch.account) {
        if (!become_user_account(*launch.account)) child_start_fails(report);
        if (::chdir(launch.account->home.c_str()) == -1) (void)!::chdir("/");
    }
    // After the change of user, which clears the setting.
    if (launch.end_with_starter) {
        const auto watch = end_with_starter(starter);
        if (watch == StarterWatch::Failed) child_start_fails(report);
        if (watch == StarterWatch::StarterGone) ::_exit(1);
    }
    give_program_default_signals();
    ::execve(start.application.c_str(), argv, envp);
    child_start_fails(report);
}

Error child_start_error(int code) { return system_error(std::error_code(code, std::system_category())); }

}  // namespace

Result<ChildProcess> start_child(const ChildStart& start) {
    ChildLaunch launch{
        .words = split_command_line(start.command_line),
        .environment = start.environment ? *start.environment : own_environment_with({}),
        .account = std::nullopt,
        .end_with_starter = start.end_with_starter,
    };
    if (launch.words.empty()) return fail(child_start_error(EINVAL));
    std::optional<std::pair<OwnedDescriptor, OwnedDescriptor>> error_ends;
    if (start.error_to_starter) {
        auto ends = error_pipe();
        if (!ends) return std::unexpected(std::move(ends.error()));
        error_ends.emplace(std::move(*ends));
        launch.error_output = error_ends->second.get();
    }
    if (start.user) {
        auto account = find_user_account(*start.user);
        if (!account) return std::unexpected(std::move(account.error()));
        launch.account = std::move(*account);
    }
    auto argv = text_pointers(launch.words);
    auto envp = text_pointers(launch.environment);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) == -1) return fail(last_system_error());
    const pid_t starter = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        become_child(start, launch, argv.data(), envp.data(), starter, report[1]);
    }
    const int fork_error = errno;
    ::close(report[1]);
    // The child holds the writing end now: the reading end comes to its end with the child's.
    if (error_ends) error_ends->second = OwnedDescriptor();
    if (pid == -1) {
        ::close(report[0]);
        return fail(child_start_error(fork_error));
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
        return fail(child_start_error(child_error));
    }
    const int descriptor = open_pidfd(pid);
    if (descriptor == -1) {
        const auto error = last_system_error();
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return fail(error);
    }
    return ChildProcess(static_cast<ProcessId>(pid), descriptor, error_ends ? error_ends->first.release() : -1);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      error_output_(std::exchange(other.error_output_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        id_ = std::exchange(other.id_, 0);
        descriptor_ = std::exchange(other.descriptor_, -1);
        error_output_ = std::exchange(other.error_output_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (error_output_ != -1) ::close(error_output_);
    if (descriptor_ != -1) collect_when_ended(descriptor_);
}

std::size_t ChildProcess::take_error_output(std::span<char> buffer) const {
    if (error_output_ == -1 || buffer.empty()) return 0;
    for (;;) {
        const auto got = ::read(error_output_, buffer.data(), buffer.size());
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == -1 && errno == EINTR) continue;
        // Empty for now (EAGAIN), at its end, or broken: nothing to take now.
        return 0;
    }
}

bool ChildProcess::has_ended() const { return pidfd_readable(descriptor_, 0); }

std::optional<std::uint32_t> ChildProcess::exit_code() const {
    if (!has_ended()) return std::nullopt;
    siginfo_t info{};
    int answer = 0;
    do {
        // WNOWAIT: the process stays to be collected by whoever ends the hold.
        answer = ::waitid(P_PIDFD, static_cast<id_t>(descriptor_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (answer < 0 && errno == EINTR);
    if (answer < 0 || info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    return static_cast<std::uint32_t>(128 + info.si_status);
}

bool ChildProcess::wait_for_end(std::chrono::milliseconds limit) const {
    return pidfd_readable(descriptor_, static_cast<int>(std::max<std::int64_t>(0, limit.count())));
}

Status ChildProcess::terminate() const {
    if (has_ended()) return {};
    // Its number is its own while it is not collected, and it leads its own process group.
    if (::killpg(static_cast<pid_t>(id_), SIGKILL) == 0) return {};
    if (::syscall(SYS_pidfd_send_signal, descriptor_, SIGKILL, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return {};
    return fail(last_system_error());
}

Result<std::vector<std::string>> user_environment(std::uint32_t user, const std::optional<std::string>& display) {
    auto account = find_user_account(user);
    if (!account) return std::unexpected(std::move(account.error()));
    // The user's programs keep there what one of them holds for all (the tray's one-per-pipe
    // name among them): each start of them must find it there, also where no sign-in made it.
    make_user_runtime_folder(*account);
    return user_environment_entries(*account, display);
}

std::vector<std::string> own_environment_with(const std::vector<std::string>& entries,
                                              const std::vector<std::string>& removed) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::ranges::any_of(entries, [&](const std::string& e) { return e.starts_with(name); }) ||
                              std::ranges::any_of(removed, [&](const std::string& r) { return name == r + "="; });
        if (!replaced) result.emplace_back(text);
    }
    result.insert(result.end(), entries.begin(), entries.end());
    return result;
}

Result<ProcessJob> ProcessJob::create() { return ProcessJob(); }

ProcessJob::ProcessJob(ProcessJob&& other) noexcept : members_(std::exchange(other.members_, {})) {}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
    if (this != &other) {
        end_members();
        members_ = std::exchange(other.members_, {});
    }
    return *this;
}

ProcessJob::~ProcessJob() { end_members(); }

Status ProcessJob::assign(const ChildProcess& process) {
    std::erase_if(members_, [](const Member& member) {
        if (!pidfd_readable(member.descriptor, 0)) return false;
        ::close(member.descriptor);
        return true;
    });
    // Only a group that the child leads can be ended whole.
    if (::getpgid(static_cast<pid_t>(process.id())) != static_cast<pid_t>(process.id())) {
        return fail(system_error(std::make_error_code(std::errc::no_such_process)));
    }
    const int descriptor = ::fcntl(process.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (descriptor == -1) return fail(last_system_error());
    members_.push_back({process.id(), descriptor});
    return {};
}

void ProcessJob::end_members() {
    for (const auto& member : members_) {
        if (!pidfd_readable(member.descriptor, 0)) ::killpg(static_cast<pid_t>(member.id), SIGKILL);
        ::close(member.descriptor);
    }
    members_.clear();
}

}  // namespace corvane::platform

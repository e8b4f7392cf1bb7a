/*
 * Runs a program to its end, handing its standard output to a callback as it arrives and keeping a
 * limited amount of its standard error. Three pipes join parent and child: two carry the output
 * streams, the third tells whether the exec worked. The parent must close its copies of the
 * writing ends after the fork, then read the report, then drain both streams, and only then wait
 * for the exit status. The child leads its own process group, so one signal can end it with what
 * it started.
 */
#include "corvane/platform/piped_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/system_error.hpp"
#include "linux/child_start.hpp"
#include "linux/own_children.hpp"
#include "linux/owned_descriptor.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

struct PipeEnds {
    OwnedDescriptor reading;
    OwnedDescriptor writing;
};

// Both ends are close-on-exec. The report pipe relies on this: a successful exec closes the
// child's writing end, and the parent reads that end of file as a successful start.
Result<PipeEnds> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == -1) return fail(last_system_error());
    return PipeEnds{OwnedDescriptor(ends[0]), OwnedDescriptor(ends[1])};
}

[[noreturn]] void piped_child_fails(int report) {
    // Saved first, because the write below may change errno.
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// The child's side of the fork: only system calls, and the failure's errno to the parent.
[[noreturn]] void become_piped_child(const char* program, char* const* argv, int output, int errors, pid_t starter,
                                     int report) {
    // The new session also makes a process group whose number is the child's pid, which the
    // parent's kill(-pid) needs.
    if (::setsid() == -1) piped_child_fails(report);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null == -1 || ::dup2(null, 0) == -1 || ::dup2(output, 1) == -1 || ::dup2(errors, 2) == -1) {
        piped_child_fails(report);
    }
    if (!close_inherited_descriptors()) piped_child_fails(report);
    // `starter` is the parent's pid taken before the fork. If the parent has already gone, nobody
    // is left to read a report, so the child just exits.
    const auto watch = end_with_starter(starter);
    if (watch == StarterWatch::Failed) piped_child_fails(report);
    if (watch == StarterWatch::StarterGone) ::_exit(1);
    give_program_default_signals();
    ::execve(program, argv, environ);
    // Reached only when execve fails, since a successful one does not return. A missing program,
    // for example, sends ENOENT to the parent.
    piped_child_fails(report);
}

// Waits for the exec: an errno on the report pipe is the child's failure to start.
Status child_started(pid_t pid, OwnedDescriptor report) {
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.get(), &child_error, sizeof child_error);
    } while (got == -1 && errno == EINTR);
    // Zero bytes means the pipe closed without a report, as a successful exec does. Otherwise the
    // child is exiting with 127 and is reaped here so that it does not stay a zombie.
    if (got <= 0) return {};
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return fail(system_error(std::error_code(child_error, std::system_category())));
}

// Blocks until the child ends and reaps it, so it may succeed only once for a pid. An exit with 3
// gives 3; death by SIGKILL (9) gives 128 + 9 = 137, the shell's convention.
Result<std::int32_t> collect(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return fail(last_system_error());
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

Result<PipedRun> run_process_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::function<bool(std::span<const std::uint8_t>)>& take) {
    const auto cannot_start = [&](Error cause) {
        return fail(std::move(cause).context(fmt::format("could not start {}", program.string())));
    };
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into `words`, which must not change from here on. The array is built
    // before the fork because the child may only make system calls.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    auto output = make_pipe();
    if (!output) return cannot_start(std::move(output.error()));
    auto errors = make_pipe();
    if (!errors) return cannot_start(std::move(errors.error()));
    auto report = make_pipe();
    if (!report) return cannot_start(std::move(report.error()));

    const pid_t starter = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        become_piped_child(program.c_str(), argv.data(), output->writing.get(), errors->writing.get(), starter,
                           report->writing.get());
    }
    if (pid == -1) return cannot_start(last_system_error());
    // While the parent held a writing end itself, the reads below would never come to end of file.
    output->writing = OwnedDescriptor();
    errors->writing = OwnedDescriptor();
    report->writing = OwnedDescriptor();
    if (auto started = child_started(pid, std::move(report->reading)); !started) {
        return cannot_start(std::move(started.error()));
    }

    PipedRun run;
    std::array<std::uint8_t, 65536> piece{};
    // Index 0 is standard output, 1 is standard error. A finished stream gets descriptor -1, which
    // poll skips; the loop ends when both have it.
    std::array<pollfd, 2> watched{pollfd{output->reading.get(), POLLIN, 0}, pollfd{errors->reading.get(), POLLIN, 0}};
    while (watched[0].fd != -1 || watched[1].fd != -1) {
        if (::poll(watched.data(), watched.size(), -1) == -1) {
            if (errno == EINTR) continue;
            // Taken before kill and waitpid can overwrite errno.
            const auto error = last_system_error();
            ::kill(-pid, SIGKILL);
            (void)collect(pid);
            return fail(error.context(fmt::format("could not read what {} wrote", program.string())));
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].fd == -1 || watched[i].revents == 0) continue;
            const auto got = ::read(watched[i].fd, piece.data(), piece.size());
            if (got == -1 && errno == EINTR) continue;
            if (got <= 0) {
                watched[i].fd = -1;
                continue;
            }
            const std::span<const std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(got));
            if (i == 1) {
                // Bytes past the limit are still read but dropped, so the program does not block
                // on a full pipe. With room for 100, a piece of 300 adds 100. The stored size
                // never passes the limit, so the subtraction cannot wrap.
                const auto room = kMostPipedErrorBytes - run.standard_error.size();
                run.standard_error.append(reinterpret_cast<const char*>(bytes.data()), std::min(room, bytes.size()));
            } else if (!take(bytes)) {
                run.stopped = true;
            }
        }
        if (run.stopped) break;
    }
    // The program leads a process group of its own: what it started ends with it, and the pipes
    // close on the way out.
    if (run.stopped) ::kill(-pid, SIGKILL);
    output->reading = OwnedDescriptor();
    errors->reading = OwnedDescriptor();
    // Reaping comes after the kill: once the child is collected its pid may be given to another
    // process.
    auto code = collect(pid);
    if (!code) return fail(std::move(code.error()).context(fmt::format("could not wait for {}", program.string())));
    run.exit_code = *code;
    return run;
}

}  // namespace corvane::platform

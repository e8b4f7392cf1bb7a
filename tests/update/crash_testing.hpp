#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "update_testing.hpp"

// A crash at exactly one step of the code under test: strace kills the process (SIGKILL, as
// `kill -9` does) when it enters a chosen system call on a chosen path, before the call runs.
namespace corvane::update::testing {

struct KillPoint {
    const char* shows;                // the step, for messages
    std::vector<std::string> calls;   // the system calls that mark it ("rename", "renameat2", ...)
    std::filesystem::path path;       // only those on this path, or on a descriptor of it (any, when empty)
    int when = 1;                     // the n-th of them
};

// strace, when it is installed and may trace here (a container may forbid ptrace); else empty.
inline std::string strace_program() {
    static const std::string usable = [] {
        const auto program = test::find_program("strace");
        if (program.empty()) return program;
        const auto tried = test::run_child(program, {"-qq", "-o", "/dev/null", "/bin/true"}, {});
        return tried.exit_code == 0 ? program : std::string();
    }();
    return usable;
}

// The words that make strace kill its tracee at the point.
inline std::vector<std::string> strace_words(const KillPoint& point) {
    const auto calls = fmt::format("{}", fmt::join(point.calls, ","));
    std::vector<std::string> words{"-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                                   fmt::format("inject={}:signal=KILL:when={}", calls, point.when)};
    if (!point.path.empty()) words.insert(words.end(), {"-P", point.path.string()});
    return words;
}

// The process that traces the process, or 0.
inline int tracer_of(pid_t pid) {
    const auto status = read_text(fmt::format("/proc/{}/status", pid));
    const auto at = status.find("TracerPid:");
    if (at == std::string::npos) return 0;
    return std::atoi(status.c_str() + at + 10);
}

// Runs `work` in a fork of this process that stops itself until strace holds it, so that every
// system call of the work is seen; true when it was killed at the point rather than ending. The
// test process must run a single thread (the fork has only the calling one).
inline bool run_killed_at(const KillPoint& point, const std::function<void()>& work) {
    using namespace std::chrono_literals;
    const pid_t child = ::fork();
    if (child == 0) {
        ::raise(SIGSTOP);
        work();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return false;
    auto words = strace_words(point);
    words.insert(words.end(), {"-p", std::to_string(child)});
    test::BackgroundChild tracer(strace_program(), words, {});
    const bool held = test::eventually([&] { return tracer_of(child) != 0; }, 10s);
    ::kill(child, SIGCONT);
    while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    (void)tracer.wait_for_exit(10s);
    return held && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The number of threads this process runs.
inline std::size_t own_thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace corvane::update::testing

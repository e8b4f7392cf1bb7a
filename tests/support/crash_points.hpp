#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/text_files.hpp"

// A crash at exactly one step of the code under test: strace kills the process (SIGKILL, as
// `kill -9` does) when it enters a chosen system call on a chosen path, before the call runs; or
// the call fails with an error a full or failing disk gives (ENOSPC, EIO) and the process goes on;
// or strace holds a thread at one step a while (`EventWritesHeld`).
namespace corvane::test {

struct KillPoint {
    const char* shows;                // the step, for messages
    std::vector<std::string> calls;   // the system calls that mark it ("rename", "renameat2", ...)
    std::filesystem::path path;       // only those on this path, or on a descriptor of it (any, when empty)
    int when = 1;                     // the n-th of them
    std::string error{};              // the call fails with this error ("EIO") instead of a kill
    int times = 1;                    // with an error: it fails this many calls in a row
    std::vector<std::filesystem::path> more_paths{};  // calls on these paths count as well
    // Further faults of the same trace, on calls of their own (a failing link, say, before the
    // kill): every call of each is traced on every path of each.
    std::vector<KillPoint> also{};
    // The processes the process starts (and theirs) meet the same faults, each counting its own
    // calls; the trace ends once the last of them has ended.
    bool follow = false;
};

// strace, when it is installed and may trace here (a container may forbid ptrace); else empty.
inline std::string strace_program() {
    static const std::string usable = [] {
        const auto program = find_program("strace");
        if (program.empty()) return program;
        const auto tried = run_child(program, {"-qq", "-o", "/dev/null", "/bin/true"}, {});
        return tried.exit_code == 0 ? program : std::string();
    }();
    return usable;
}

// The words that make strace kill its tracee at the point (or fail its call there), writing what
// it traced to `log`.
inline std::vector<std::string> strace_words(const KillPoint& point, const std::filesystem::path& log = "/dev/null") {
    std::vector<const KillPoint*> faults{&point};
    for (const auto& more : point.also) faults.push_back(&more);
    std::vector<std::string> traced;
    for (const auto* fault : faults) traced.insert(traced.end(), fault->calls.begin(), fault->calls.end());
    std::vector<std::string> words{"-qq", "-o", log.string(), "-e", fmt::format("trace={}", fmt::join(traced, ","))};
    if (point.follow) words.push_back("-f");
    for (const auto* fault : faults) {
        const auto how = fault->error.empty() ? std::string("signal=KILL") : "error=" + fault->error;
        words.insert(words.end(), {"-e", fmt::format("inject={}:{}:when={}", fmt::join(fault->calls, ","), how, fault->when)});
        if (fault->times > 1) words.back() += fmt::format("..{}", fault->when + fault->times - 1);
        if (!fault->path.empty()) words.insert(words.end(), {"-P", fault->path.string()});
        for (const auto& path : fault->more_paths) words.insert(words.end(), {"-P", path.string()});
    }
    return words;
}

// The process that traces the process, or 0.
inline int tracer_of(pid_t pid) {
    const auto status = read_text(fmt::format("/proc/{}/status", pid));
    const auto at = status.find("TracerPid:");
    if (at == std::string::npos) return 0;
    return std::atoi(status.c_str() + at + 10);
}

// `work` in a fork of this process that stops itself until strace holds it, so that every system
// call of the work is seen, running beside the caller from then on. The caller must run a single
// thread (the fork has only the calling one).
class KilledAt {
public:
    KilledAt(const KillPoint& point, const std::function<void()>& work) : point_(point) {
        using namespace std::chrono_literals;
        child_ = ::fork();
        if (child_ == 0) {
            ::raise(SIGSTOP);
            work();
            ::_exit(0);
        }
        int status = 0;
        if (child_ == -1 || ::waitpid(child_, &status, WUNTRACED) != child_ || !WIFSTOPPED(status)) return;
        log_ = std::filesystem::temp_directory_path() / fmt::format("corvane-strace-{}", child_);
        auto words = strace_words(point, log_);
        words.insert(words.end(), {"-p", std::to_string(child_)});
        tracer_ = std::make_unique<BackgroundChild>(strace_program(), words, std::map<std::string, std::string>{});
        held_ = eventually([&] { return tracer_of(child_) != 0; }, 10s);
        ::kill(child_, SIGCONT);
    }
    KilledAt(const KilledAt&) = delete;
    KilledAt& operator=(const KilledAt&) = delete;
    ~KilledAt() { (void)wait(); }

    // Whether it has ended (collected when it has).
    bool ended() {
        if (!status_ && child_ > 0) {
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_) status_ = status;
        }
        return status_ || child_ <= 0;
    }

    // Waits for its end: true when it went as the point says, killed there, or (for a point with
    // an error) failed there and then ended by itself.
    bool wait() {
        using namespace std::chrono_literals;
        if (child_ <= 0) return false;
        if (!status_) {
            int status = 0;
            while (::waitpid(child_, &status, 0) == -1 && errno == EINTR) {
            }
            status_ = status;
        }
        if (tracer_) {
            (void)tracer_->wait_for_exit(10s);
            tracer_.reset();
            injected_ = read_text(log_).find("(INJECTED)") != std::string::npos;
            std::error_code ignored;
            std::filesystem::remove(log_, ignored);
        }
        if (!point_.error.empty()) return held_ && injected_ && WIFEXITED(*status_);
        return held_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL;
    }

private:
    KillPoint point_;
    pid_t child_ = -1;
    std::filesystem::path log_{};
    std::unique_ptr<BackgroundChild> tracer_{};
    bool held_ = false;
    bool injected_ = false;
    std::optional<int> status_{};
};

// Runs `work` in such a fork and waits for it: true when it went as the point says.
inline bool run_killed_at(const KillPoint& point, const std::function<void()>& work) { return KilledAt(point, work).wait(); }

// Holds the task (a thread of this process, or of a program a test started: its process id is its
// main thread's) at the end of each write it makes to an event object (eventfd) for `delay`, while
// this lives: the write has woken whoever waits on the object, and the task goes on only after the
// delay, or when this goes. How a test widens the moment right after one thread wakes another.
// `holding()` says whether strace holds it (it may be missing, or may not trace here).
class EventWritesHeld {
public:
    EventWritesHeld(int task, std::chrono::milliseconds delay) {
        using namespace std::chrono_literals;
        if (strace_program().empty()) return;
        // An event object's descriptor reads as this path, which strace matches a call's by.
        const std::vector<std::string> words{
            "-qq", "-o", "/dev/null", "-e", "trace=write", "-P", "anon_inode:[eventfd]", "-e",
            fmt::format("inject=write:delay_exit={}", delay.count() * 1000), "-p", std::to_string(task)};
        tracer_ = std::make_unique<BackgroundChild>(strace_program(), words, std::map<std::string, std::string>{});
        holding_ = eventually([&] { return tracer_of(task) != 0; }, 10s);
    }

    bool holding() const { return holding_; }

private:
    // Killed with this: the task goes on, from a write it is held in too.
    std::unique_ptr<BackgroundChild> tracer_;
    bool holding_ = false;
};

// The number of threads this process runs.
inline std::size_t own_thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace corvane::test

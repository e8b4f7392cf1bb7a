#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

// Processes that this one starts from a command line and keeps a hold on: the service's hosts
// and trays. Windows holds a process handle; Linux a pidfd on its own child, whose number the
// kernel gives to no other process while the child is not yet collected.
namespace corvane::platform {

// How a child starts. It always has a process group and a session of its own, no console, and
// standard input and output connected to nothing; its standard error too, unless it goes to its
// starter.
struct ChildStart {
    // The program file, never looked up along PATH.
    std::filesystem::path application;
    // Its words in one text, as command_line writes them; split by split_command_line (the
    // first word becomes the program's own name).
    std::string command_line;
    // Exactly these NAME=value entries; none for this process's own environment.
    std::optional<std::vector<std::string>> environment{};
    // Runs as this user, with that user's groups and in that user's home folder; only root can.
    std::optional<std::uint32_t> user{};
    // Killed when the thread that starts it ends (Linux: PR_SET_PDEATHSIG), for whatever reason:
    // the form a Linux process can give of a Windows job that kills on close.
    bool end_with_starter = false;
    // Its standard error goes into a pipe that the starter reads (take_error_output), so that
    // what a child says before it ends is not lost.
    bool error_to_starter = false;
};

class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the hold and leaves the process running (Linux: it is collected once it ends,
    // by the process's reaper thread).
    ~ChildProcess();

    ProcessId id() const { return id_; }
    // Linux: the pidfd, for waits on it beside other descriptors.
    int descriptor() const { return descriptor_; }

    // A wait of zero time.
    bool has_ended() const;
    // How it ended (Windows: its exit code; Linux: the exit code, or 128 + the signal's number
    // for a process a signal ended); none while it runs.
    std::optional<std::uint32_t> exit_code() const;
    // Whether it ended within the limit.
    bool wait_for_end(std::chrono::milliseconds limit) const;
    // Ends it at once, and what it started in its process group with it. Windows takes an exit
    // code here; a Linux process can only be killed (SIGKILL), so the code is not seen.
    Status terminate() const;

    // One read of what it wrote to its standard error since the last, at most the buffer's size,
    // when it was started with error_to_starter: the count of bytes taken, 0 when nothing waits
    // (it never waits) or the pipe is at its end. The pipe holds a megabyte, so a starter that
    // looks every second never holds up a child that writes as programs log; one that writes
    // without end waits at its full pipe for a starter that takes a bounded amount a turn.
    std::size_t take_error_output(std::span<char> buffer) const;

private:
    friend Result<ChildProcess> start_child(const ChildStart& start);
    ChildProcess(ProcessId id, int descriptor, int error_output)
        : id_(id), descriptor_(descriptor), error_output_(error_output) {}

    ProcessId id_ = 0;
    int descriptor_ = -1;
    // The reading end of the child's standard error, or -1.
    int error_output_ = -1;
};

Result<ChildProcess> start_child(const ChildStart& start);

// The environment a user's own programs start with: HOME, USER, LOGNAME, SHELL, a plain PATH,
// XDG_RUNTIME_DIR, DISPLAY when a display is given, and this process's CORVANE_SYSTEM_ROOT when it
// has one. Fails with "the user {} is not known here". Linux: XDG_RUNTIME_DIR names the user's
// runtime folder, which root makes as logind does where the system has none for the user yet,
// and is left out where it is no folder of the user's own.
Result<std::vector<std::string>> user_environment(std::uint32_t user, const std::optional<std::string>& display);

// This process's environment with the entries (NAME=value) replaced or added, and without the
// variables named in `removed`.
std::vector<std::string> own_environment_with(const std::vector<std::string>& entries,
                                              const std::vector<std::string>& removed = {});

// The processes that end when their holder ends: a Windows job object with kill-on-close. On
// Linux each member was started to end with its starter, and the job kills the process group
// of every member still running when it goes.
class ProcessJob {
public:
    static Result<ProcessJob> create();
    ProcessJob(ProcessJob&& other) noexcept;
    ProcessJob& operator=(ProcessJob&& other) noexcept;
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;
    ~ProcessJob();

    // Fails with the system's error when the process is not one this job can end.
    Status assign(const ChildProcess& process);

private:
    ProcessJob() = default;
    // A held duplicate of each member's pidfd: a member that ended is dropped at the next
    // assign, so the list stays as long as the members that run.
    struct Member {
        ProcessId id;
        int descriptor;
    };
    void end_members();

    std::vector<Member> members_{};
};

}  // namespace corvane::platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"

namespace corvane::platform {

using ProcessId = std::uint32_t;

// A program to start and how. The program is a path, never looked up along PATH.
struct ProcessCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program path
    // No console for the new process (Windows CREATE_NO_WINDOW; Linux: a session of its own,
    // without a terminal).
    bool no_window = false;
    // Standard input, output and error connected to nothing, rather than shared with this
    // process.
    bool null_stdio = false;
    // The folder it starts in; empty for this process's own. start_process_as_user starts in
    // the user's home folder instead.
    std::filesystem::path working_folder{};
    // run_process_for_output: standard error goes where standard output goes, so that a tool's
    // complaint is collected with its answer.
    bool errors_with_output = false;
    // run_process_for_output: standard error is collected in place of standard output, which
    // goes to nothing (a tool whose complaint is all that matters).
    bool errors_only = false;
};

// Starts the program without waiting for it; gives its process id.
Result<ProcessId> start_process(const ProcessCommand& command);

// Starts the program and waits for it to end; gives its exit code (Windows: the process's exit
// status as a signed 32-bit number; Linux: the exit code, or 128 + the signal's number for a
// process a signal ended, as a shell reports it). Fails only when it cannot be started.
Result<std::int32_t> run_process(const ProcessCommand& command);

// What a program that ran printed and how it ended.
struct ProcessOutput {
    std::int32_t exit_code = 0;     // as run_process gives it
    std::string standard_output{};  // the bytes it wrote, as they are
};

// Starts the program with its standard input connected to nothing and its standard error shared
// with this process, collects what it writes to standard output until it ends, and waits for
// it. Fails only when it cannot be started or waited for.
Result<ProcessOutput> run_process_for_output(const ProcessCommand& command);

// This process's id.
ProcessId current_process_id();

// The process that started that one, as the system keeps it (Linux: /proc's parent, which is
// the one that started it for as long as that one runs); none for a process that is gone.
Result<std::optional<ProcessId>> parent_process(ProcessId process);

// A process this one started and can ask about. The process keeps running when the object
// goes; it is collected when it ends, whoever holds it.
class StartedProcess {
public:
    // A process known only by its id: one that is no longer this process's child counts as
    // ended.
    explicit StartedProcess(ProcessId id) : id_(id) {}
    // Linux: with a pidfd of it, which stays bound to that process whatever reuses its id.
    StartedProcess(ProcessId id, int pidfd);
    ProcessId id() const { return id_; }
    bool has_ended() const;

private:
    ProcessId id_;
    std::shared_ptr<const int> watch_{};
};

// The lines a started process writes on its standard output, read by its starter as they come:
// a word between the two that needs nothing of the disk (a full disk cannot hold it back). The
// reading end goes with the object; the process then sees its starter gone (starter_has_gone).
class ChildLines {
public:
    // Linux: the reading end of a pipe, which the object owns from then on.
    explicit ChildLines(int descriptor);
    ChildLines(ChildLines&& other) noexcept;
    ChildLines& operator=(ChildLines&& other) noexcept;
    ChildLines(const ChildLines&) = delete;
    ChildLines& operator=(const ChildLines&) = delete;
    ~ChildLines();

    // The next whole line come so far (without its line end), without waiting; none when no whole
    // line has come. A line longer than kMostChildLineBytes is cut there.
    std::optional<std::string> next_line();
    // Whether the process's end of the pipe has closed (it ended, or closed its output).
    bool ended();
    // The reading end stays open until this process ends, whatever becomes of the object: the
    // started process then sees its starter gone only once this process is.
    void keep_open_until_exit();

    static constexpr std::size_t kMostChildLineBytes = 4096;

private:
    void read_what_came();

    int descriptor_ = -1;
    std::string pending_{};
    bool ended_ = false;
};

// Starts the program as start_process does, its standard output a pipe to this process (its
// standard input and error as `command` says) and nothing it waits for.
Result<ChildLines> start_process_with_lines(const ProcessCommand& command);

// In a process started that way: one line (a line end is added) on its standard output, for its
// starter. A starter that has gone makes it fail (never end this process, as a signal would).
Status tell_starter(std::string_view line);

// Whether this process's standard output is a pipe whose reading end nobody holds any more: the
// process that started it with start_process_with_lines has ended. False for any other output.
bool starter_has_gone();

// Whether the process runs the program file at that path: the very file (Linux: the same device
// and inode), not another that had, or has since taken, its name. False for a process that is
// gone; an error when the file cannot be looked at.
Result<bool> process_runs_file(ProcessId process, const std::filesystem::path& program);

// Where a process started for a user shows itself: Linux's X display, when the user's session
// has one.
struct UserDesktop {
    std::uint32_t user = 0;
    std::optional<std::string> display{};
    // The user's desktop session, whose environment the program shares (Linux: its X cookie,
    // session bus, language and XDG values, see desktop_environment).
    std::optional<std::string> session{};
};

// Starts the program as that user, with the user's own environment rather than this process's
// (Windows: the token's environment block on "winsta0\default"; Linux: the user's groups,
// HOME, USER, LOGNAME, SHELL, a plain PATH, XDG_RUNTIME_DIR when the user has a runtime folder,
// the desktop's DISPLAY and what the session keeps beside it, in the user's home folder). Only
// root can start a process as another user.
Result<StartedProcess> start_process_as_user(const ProcessCommand& command, const UserDesktop& desktop);

}  // namespace corvane::platform

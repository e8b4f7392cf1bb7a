/*
 * Starts programs for tests with posix_spawn, talks to them over pipes and makes sure they are
 * collected, and reads /proc to say what processes are doing. run_child gathers both outputs until
 * they close, then waits for the exit, all under one deadline. BackgroundChild keeps its pipes and
 * process id as members, so a test can exchange lines with the program, and its destructor kills
 * whatever has not been collected. Both build their environment through EnvironmentBlock and fall
 * back on reap_within after a kill. Waits are measured against a steady-clock deadline fixed at
 * the start, so interruptions and retries do not lengthen them.
 */
#include "support/child_process.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/text_files.hpp"

namespace corvane::test {

namespace {

// Does one read, so it must be called only when poll has reported the descriptor, or it would
// block. Zero bytes mean that every write end is closed. An interrupted read leaves `open` as it
// is, and the caller polls again.
void drain(int fd, std::string& into, bool& open) {
    std::array<char, 4096> buffer{};
    const auto count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        open = false;
    }
}

// "NAME=value" for each entry, and the pointers execve takes (ending in a null pointer).
struct EnvironmentBlock {
    explicit EnvironmentBlock(const std::map<std::string, std::string>& environment) {
        for (const auto& [name, value] : with_sanitizer_options(environment)) entries.push_back(name + "=" + value);
        // Pointers are taken only once all entries are in place: a growing vector moves its
        // strings, and the characters of a short string move with it. Copying the block would
        // leave its pointers aimed at the old strings.
        for (auto& entry : entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

}  // namespace

std::map<std::string, std::string> with_sanitizer_options(std::map<std::string, std::string> environment) {
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        // try_emplace leaves a value that the caller set itself, even an empty one.
        if (const char* value = std::getenv(name); value != nullptr) environment.try_emplace(name, value);
    }
    return environment;
}

// Looks for this one child every 5 ms without blocking. The look comes before the deadline check,
// so a limit of zero still collects a child that has already ended.
bool reap_within(int pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int got = 0;
        const pid_t ended = ::waitpid(pid, &got, WNOHANG);
        if (ended == pid) {
            if (status != nullptr) *status = got;
            return true;
        }
        // ECHILD means there is no such child left to wait for, which counts as ended, and
        // `status` is then not written.
        if (ended < 0 && errno != EINTR) return errno == ECHILD;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& words,
                      const std::map<std::string, std::string>& environment, std::chrono::milliseconds limit) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of this child and of others started meanwhile. The
    // child gets only the copies made by dup2, which do not carry the flag. A stray copy of a
    // write end would hold the output open after the program is gone.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // argv_text is complete by now and must not change any more, as argv points into its strings.
    for (auto& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    EnvironmentBlock envp(environment);

    pid_t pid = 0;
    // posix_spawn takes the path as it is, without searching PATH, and returns the error number
    // instead of setting errno. The parent's write ends are closed right after it, or the reads
    // below would never see the end of the output.
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.pointers.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (error != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("could not start " + program.string());
    }

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    // Both pipes are read in the same loop, because a child that fills one while the test waits on
    // the other would block.
    while (out_open || err_open) {
        // Rounded up, so 0.4 ms left counts as 1 ms. Rounding down would give 0 and call it a
        // timeout too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // poll skips an entry whose descriptor is -1. A pipe already at its end would otherwise be
        // reported at once every time and turn the loop into a busy one.
        std::array<pollfd, 2> fds{{{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Any event counts, not just POLLIN: the end of the output can come as a hang-up alone,
        // and the read is what notices it.
        if (out_open && fds[0].revents != 0) drain(out_pipe[0], result.out, out_open);
        if (err_open && fds[1].revents != 0) drain(err_pipe[0], result.err, err_open);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);

    int status = 0;
    // A program can close its outputs and go on running, so the exit gets what is left of the same
    // limit, with at least one look. After a timeout above, the kill follows directly.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timed_out || !reap_within(pid, std::max(left, std::chrono::milliseconds(0)), &status)) {
        ::kill(pid, SIGKILL);
        const bool reaped = reap_within(pid, std::chrono::seconds(30), &status);
        result.err += fmt::format("\n[the test ended {} {}: it had not ended, or something it started still held its "
                                  "output, {} s after it started{}]\n",
                                  program.string(), pid, limit.count() / 1000.0, reaped ? "" : "; it is left behind");
        result.exit_code = -1;
        return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Standard error is not redirected, so what the program writes there shows up with the test's own.
BackgroundChild::BackgroundChild(const std::filesystem::path& program, const std::vector<std::string>& words,
                                 const std::map<std::string, std::string>& environment) {
    int in_pipe[2];
    int out_pipe[2];
    // Without close-on-exec the child would also inherit the write end of its own input, and would
    // never see that input end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    EnvironmentBlock envp(environment);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.pointers.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    input_ = in_pipe[1];
    output_ = out_pipe[0];
    program_ = program.string();
    // A constructor that throws gets no destructor call, so the two kept ends are closed here.
    if (error != 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error("could not start " + program.string());
    }
    pid_ = pid;
}

BackgroundChild::~BackgroundChild() {
    ::close(input_);
    ::close(output_);
    // Once collected, the process id may be given to an unrelated process, which must not be
    // killed. signal() holds back for the same reason.
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    // A process killed ends unless it waits in the kernel (on a file system that does not answer,
    // say): then it is left, and the test goes on to say what it found.
    if (!reap_within(pid_, std::chrono::seconds(30))) {
        std::fprintf(stderr, "The test's child %d (%s) had not ended 30 s after SIGKILL: it is left behind.\n", pid_,
                     program_.c_str());
    }
}

std::string BackgroundChild::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines already buffered are served before anything is read. With "one\ntwo" pending this
        // returns "one" and keeps "two", which stays for a later call even if this kind of partial
        // line runs into the time limit.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{output_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return {};
        std::array<char, 4096> buffer{};
        const auto count = ::read(output_, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        // At the end of the output, a last line without a line feed is handed out once; the buffer
        // is then empty, and so are later results.
        if (count <= 0) return std::exchange(pending_, std::string());
        pending_.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

bool BackgroundChild::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    // A write may take only part of the text, so the rest is sent from where it stopped. No time
    // limit applies: a full pipe blocks until the child reads.
    while (written < text.size()) {
        const auto count = ::write(input_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void BackgroundChild::signal(int number) {
    if (!reaped_) ::kill(pid_, number);
}

std::optional<int> BackgroundChild::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            // From here on signal() and the destructor leave the process id alone.
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::filesystem::path corvane_program() { return std::filesystem::path(CORVANE_BINARY_DIR) / "corvane"; }

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string find_program(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const auto path = std::filesystem::path(folder) / name;
        if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return {};
}

std::string line_starting(BackgroundChild& child, std::string_view prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each read gets only the time still left, so a stream of other lines cannot stretch the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = child.read_line(left);
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

std::vector<int> processes_running(const std::filesystem::path& program) {
    std::vector<int> found;
    std::error_code listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", listed)) {
        std::error_code code;
        auto executable = std::filesystem::read_symlink(entry.path() / "exe", code).native();
        // Entries without a readable "exe" link are passed over, such as plain files in /proc, or
        // a process that has ended since it was listed.
        if (code) continue;
        // Linux adds these 10 characters to the link once the program file has been removed or
        // replaced.
        if (executable.ends_with(" (deleted)")) executable.resize(executable.size() - 10);
        // The paths are compared as text, and the link holds an absolute, resolved path, so
        // `program` has to be given that way too.
        if (executable == program.native()) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

std::optional<ProcessFacts> process_facts(int pid) {
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
    const auto stat = read_text(folder / "stat");
    // The program name stands in brackets and may itself hold spaces or brackets, so the last ')'
    // is the one that counts. In "42 (a) b) S 1" the rest starts at "S 1": state, then parent.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    ProcessFacts facts{.pid = pid};
    std::istringstream rest(stat.substr(close + 2));
    rest >> facts.state >> facts.parent;
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) == 0) facts.user = owner.st_uid;
    std::istringstream words(read_text(folder / "cmdline"));
    // The kernel ends each argument with a null character, so empty arguments in the middle are
    // kept as words.
    for (std::string word; std::getline(words, word, '\0');) facts.words.push_back(word);
    std::error_code listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "fd", listed)) {
        std::error_code code;
        const auto target = std::filesystem::read_symlink(entry.path(), code);
        // A descriptor whose link cannot be read, for example because it was closed after the
        // listing, stays in the map with an empty target.
        facts.descriptors[std::stoi(entry.path().filename().string())] = code ? std::string() : target.string();
    }
    return facts;
}

bool collected(int pid, int parent) {
    const auto facts = process_facts(pid);
    // A process id reused by another process also passes, unless that one is itself a zombie of
    // the same parent.
    return !facts || facts->state != 'Z' || facts->parent != parent;
}

}  // namespace corvane::test

#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// What a finished child process left: its exit code (or -1 when a signal ended it) and
// everything it wrote on standard output and standard error.
struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;

    // Both outputs, labelled, for the message of a failed expectation.
    std::string output() const { return "standard output:\n" + out + "\nstandard error:\n" + err; }
};

// How long run_child waits for a program by default: less than ctest gives a whole test, so a
// program that never ends fails its test with words rather than hanging it.
inline constexpr std::chrono::milliseconds kChildLimit{240000};

// Runs the program with the words and exactly the given environment (nothing inherited but the
// sanitizers' options, see below), standard input connected to nothing, and waits for it to end
// (and for whatever holds its output to let go). Past the limit it is killed, its exit code is -1
// and its standard error ends with a line that says so.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& words,
                      const std::map<std::string, std::string>& environment, std::chrono::milliseconds limit = kChildLimit);

// A program that runs beside the test with exactly the given environment (and the sanitizers'
// options): its standard output
// is read a line at a time, its standard input stays open until the object goes, and then the
// program is killed (when it has not ended) and waited for, 30 s at most (then it is left, with
// words on standard error).
class BackgroundChild {
public:
    BackgroundChild(const std::filesystem::path& program, const std::vector<std::string>& words,
                    const std::map<std::string, std::string>& environment);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    // The next line it wrote, without its line feed; empty once its output has ended, and
    // empty too when no whole line comes within the time limit, so a child that falls silent
    // fails the test instead of hanging it.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Writes one line (a line feed is added) to its standard input; false when it is gone.
    bool write_line(std::string_view line);
    // Sends it a signal (SIGSTOP, SIGCONT, SIGTERM, ...).
    void signal(int number);
    // Its exit code (-1 when a signal ended it) once it has ended, or none when it is still
    // running after the time limit.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    int pid() const { return pid_; }

private:
    std::string program_;
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

// The next line of the child's output that starts with `prefix`, the lines before it skipped;
// empty when none comes within the limit.
std::string line_starting(BackgroundChild& child, std::string_view prefix,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The environment plus the sanitizers' options of this process (ASAN_OPTIONS, LSAN_OPTIONS,
// UBSAN_OPTIONS, TSAN_OPTIONS) where the environment does not set them itself: a sanitized build
// of our programs then reports, and suppresses, in the children the same way as in the test.
// Programs built without sanitizers ignore them. Every child started here gets them.
std::map<std::string, std::string> with_sanitizer_options(std::map<std::string, std::string> environment);

// The path of the system program `name` (/usr/bin, /usr/local/bin or /bin), or empty when there is none.
std::string find_program(const std::string& name);

// build/corvane, the program under test.
std::filesystem::path corvane_program();

// The processes that run this program file now (a file replaced since counts as itself).
std::vector<int> processes_running(const std::filesystem::path& program);

// What /proc says of a running process.
struct ProcessFacts {
    int pid = 0;
    int parent = 0;
    char state = 0;  // 'Z' for a zombie nobody collected
    unsigned user = 0;
    std::vector<std::string> words{};  // its command line
    // Where each open descriptor leads, by number.
    std::map<int, std::string> descriptors{};
};
std::optional<ProcessFacts> process_facts(int pid);

// Whether no process with that id is left, or at least none that is a zombie of that parent.
bool collected(int pid, int parent);

// Waits at most the limit for this process's child to end: whether it ended (and was collected),
// with its wait status in `status` when given.
bool reap_within(int pid, std::chrono::milliseconds limit, int* status = nullptr);

// A fresh empty folder under the system's temporary folder, removed with its contents when
// the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::test

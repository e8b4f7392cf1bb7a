#include "support/xvfb.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/child_process.hpp"

extern char** environ;

namespace corvane::test {
namespace {

// Reads the display number Xvfb writes to its -displayfd pipe once it accepts clients.
std::string read_display_number(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buffer[32];
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return {};
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const Options& options, std::string& why) {
    const auto program = find_program("Xvfb");
    if (program.empty()) {
        why = "Xvfb is not installed (scripts/setup installs it)";
        return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe for Xvfb";
        return nullptr;
    }
    // The child's end must survive exec: give it a fixed number without close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                               std::to_string(options.depth);
    std::vector<std::string> words{program, "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        why = "Xvfb could not be started";
        return nullptr;
    }
    const auto number = read_display_number(fds[0], std::chrono::seconds(30));
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        why = "Xvfb did not report its display";
        return nullptr;
    }
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() {
    if (!held_lock_.empty()) ::unlink(held_lock_.c_str());
    if (pid_ == -1) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void Xvfb::kill_server() {
    if (pid_ == -1) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // The killed server's lock file stays behind; a server that starts finds its owner dead and
    // takes the number. Naming this live process in it keeps the number taken (Xvfb's format: the
    // process id in ten columns and a newline).
    const std::string lock = "/tmp/.X" + display_.substr(1) + "-lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    if (length > 0 && ::write(fd, text, static_cast<std::size_t>(length)) == length) held_lock_ = lock;
    ::close(fd);
}

int Xvfb::run(const std::string& program, const std::vector<std::string>& words, std::string& output) const {
    auto path = program.find('/') == std::string::npos ? find_program(program) : program;
    if (path.empty()) {
        output = program + " is not installed";
        return -1;
    }
    std::map<std::string, std::string> environment{{"DISPLAY", display_}};
    if (const char* home = std::getenv("HOME")) environment["HOME"] = home;
    if (const char* path_variable = std::getenv("PATH")) environment["PATH"] = path_variable;
    const auto result = run_child(path, words, environment);
    output = result.out + result.err;
    return result.exit_code;
}

bool Xvfb::set_monitor(std::string_view name, std::string_view geometry, std::string& why) {
    const std::string output = first_monitor_ ? "screen" : "none";
    const int code = run("xrandr", {"--setmonitor", std::string(name), std::string(geometry), output}, why);
    if (code != 0) return false;
    first_monitor_ = false;
    return true;
}

bool Xvfb::delete_monitor(std::string_view name, std::string& why) {
    return run("xrandr", {"--delmonitor", std::string(name)}, why) == 0;
}

}  // namespace corvane::test

#include "support/xvfb.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/file_locks.hpp"

extern char** environ;

namespace corvane::test {
namespace {

// Display numbers are handed out by the servers themselves (-displayfd takes the lowest free
// one), so a test that gives a number back for its own server's restart races every server
// started meanwhile. All of this machine's test servers take this lock while they start:
// shared for a new server, which any number suits, and exclusive while a killed server's number
// passes to its successor, so that no other server starts between.
class NumberLock : public MachineLock {
public:
    explicit NumberLock(int how) : MachineLock("/tmp/corvane-test-xvfb.lock", how) {}
};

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

// A cookie file whose one entry serves every display of this machine (the wildcard family,
// no address, no display number), so that it can be made before -displayfd picks the number:
// Xauthority's layout is, per entry, a 16-bit family and four counted strings (address, display
// number, protocol name, data), each length a big-endian 16-bit number.
std::string make_cookie_file(std::string& why) {
    char name[] = "/tmp/corvane-xauth-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd == -1) {
        why = "no cookie file for Xvfb";
        return {};
    }
    unsigned char cookie[16];
    const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read = random != -1 && ::read(random, cookie, sizeof cookie) == static_cast<ssize_t>(sizeof cookie);
    if (random != -1) ::close(random);
    std::string bytes{'\xff', '\xff'};
    const auto counted = [&](std::string_view text) {
        bytes.push_back(static_cast<char>(text.size() >> 8));
        bytes.push_back(static_cast<char>(text.size() & 0xff));
        bytes.append(text);
    };
    counted("");
    counted("");
    counted("MIT-MAGIC-COOKIE-1");
    counted(std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
    const bool written = read && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    if (!written) {
        ::unlink(name);
        why = "no cookie for Xvfb";
        return {};
    }
    return name;
}

// Starts Xvfb with `words` after the program's name, its -displayfd on descriptor 3: its pid and
// the display number it reports once it accepts clients, or -1 with `why` set.
std::pair<int, std::string> spawn_xvfb(const std::string& program, const std::vector<std::string>& arguments,
                                       std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe for Xvfb";
        return {-1, {}};
    }
    // The child's end must survive exec: give it a fixed number without close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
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
        return {-1, {}};
    }
    auto number = read_display_number(fds[0], std::chrono::seconds(30));
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        why = "Xvfb did not report its display";
        return {-1, {}};
    }
    return {pid, std::move(number)};
}

std::vector<std::string> server_words(const Xvfb::Options& options, const std::string& auth_file) {
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                               std::to_string(options.depth);
    std::vector<std::string> words{"-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
    if (!auth_file.empty()) words.insert(words.end(), {"-auth", auth_file});
    return words;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const Options& options, std::string& why) {
    const auto program = find_program("Xvfb");
    if (program.empty()) {
        why = "Xvfb is not installed (scripts/setup installs it)";
        return nullptr;
    }
    std::string auth_file;
    if (options.needs_cookie) {
        auth_file = make_cookie_file(why);
        if (auth_file.empty()) return nullptr;
    }
    auto [pid, number] = [&] {
        const NumberLock starting(LOCK_SH);
        return spawn_xvfb(program, server_words(options, auth_file), why);
    }();
    if (pid == -1) {
        if (!auth_file.empty()) ::unlink(auth_file.c_str());
        return nullptr;
    }
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number, options, std::move(auth_file)));
}

bool Xvfb::restart_server(std::string& why) {
    if (pid_ != -1) {
        why = "the server still runs";
        return false;
    }
    const auto program = find_program("Xvfb");
    // The number is let go only now, for the new server to take, and no other test's server
    // starts until this one has it.
    const NumberLock handing_over(LOCK_EX);
    if (held_socket_ >= 0) ::close(held_socket_);
    held_socket_ = -1;
    auto words = server_words(options_, auth_file_);
    words.insert(words.begin(), display_);
    auto [pid, number] = spawn_xvfb(program, words, why);
    if (pid == -1) return false;
    pid_ = pid;
    first_monitor_ = true;
    return true;
}

Xvfb::~Xvfb() {
    if (held_socket_ >= 0) ::close(held_socket_);
    if (pid_ != -1) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!auth_file_.empty()) ::unlink(auth_file_.c_str());
}

void Xvfb::kill_server() {
    if (pid_ == -1) return;
    const NumberLock holding(LOCK_EX);
    ::kill(pid_, SIGKILL);
    // The number stays taken: a server started with -displayfd takes the lowest number whose
    // local socket names are free, and a client trying the old server again would reach it. So
    // this process binds the server's abstract socket name (without listening: a client that
    // tries it is refused) the moment the dying server lets go of it, and keeps it until the
    // object goes. The server's socket file stays behind with no one listening.
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    held_socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool held = false;
    bool reaped = false;
    int status = 0;
    while (held_socket_ >= 0) {
        held = ::bind(held_socket_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        if (held || errno != EADDRINUSE || reaped) break;
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
    }
    if (!held && held_socket_ >= 0) {
        ::close(held_socket_);
        held_socket_ = -1;
    }
    while (!reaped && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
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
    if (!auth_file_.empty()) environment["XAUTHORITY"] = auth_file_;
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

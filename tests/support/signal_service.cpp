#include "support/signal_service.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace corvane::test {

SignalService::SignalService(std::vector<std::string> options) {
    // CORVANE_SIGNAL_BINARY runs another build of the service, e.g. one with sanitizers.
    const char* binary = std::getenv("CORVANE_SIGNAL_BINARY");
    std::vector<std::string> args{binary ? binary : CORVANE_BINARY_DIR "/corvane-signal", "--listen", "127.0.0.1:0",
                                  "--log", "warn"};
    for (auto& option : options) {
        if (option == "--cert") secure_ = true;
        args.push_back(std::move(option));
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("could not start corvane-signal");
    if (pid_ == 0) {
        // The service ends with the test program, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    // The first line is the address it listens on.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("corvane-signal did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
}

SignalService::~SignalService() {
    if (pid_ <= 0) return;
    // A paused service must run again to see its SIGTERM; the SIGCONT goes first. Sent after the
    // SIGTERM it could reach a service already checking for leaks on its way out, which stops
    // its threads with SIGSTOP: a SIGCONT discards a stop not yet delivered, and the check then
    // waits for that thread for ever.
    if (paused_) kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

void SignalService::pause() {
    paused_ = true;
    kill(pid_, SIGSTOP);
}

void SignalService::resume() {
    kill(pid_, SIGCONT);
    paused_ = false;
}

std::string SignalService::url() const {
    return (secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

}  // namespace corvane::test

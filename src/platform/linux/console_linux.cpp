#include "corvane/platform/console.hpp"

#include <cstdio>
#include <csignal>
#include <iostream>
#include <initializer_list>

#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

bool console_is_ours_alone() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::isatty(fd) == 1) return ::tcgetsid(fd) == ::getpid();
    }
    return false;
}

void detach_console() {
    if (::setsid() == -1) std::signal(SIGHUP, SIG_IGN);
}

Status send_standard_streams_to(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_system_error().context(fmt::format("could not write {}", file.string())));
    // What was printed before belongs where it was going.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    (void)::dup2(fd, 1);
    (void)::dup2(fd, 2);
    ::close(fd);
    return {};
}

}  // namespace corvane::platform

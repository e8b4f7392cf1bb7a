#include "corvane/platform/console.hpp"

#include <csignal>
#include <initializer_list>

#include <termios.h>
#include <unistd.h>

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

}  // namespace corvane::platform

#pragma once

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

// Steps of a forked child on its way to exec: system calls only, as a fork of a process with
// threads allows.
namespace corvane::platform {

enum class StarterWatch { Set, StarterGone, Failed };

// The child is killed when the thread that started it ends, whatever the reason. StarterGone
// when the starter ended before the setting took (the child is to end then); Failed with errno
// set when it could not be asked for.
inline StarterWatch end_with_starter(pid_t starter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == -1) return StarterWatch::Failed;
    return ::getppid() == starter ? StarterWatch::Set : StarterWatch::StarterGone;
}

// The signals the starter blocked for its own handling, and its SIGPIPE disposition, are not
// the program's.
inline void give_program_default_signals() {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
}

}  // namespace corvane::platform

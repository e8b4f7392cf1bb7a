/*
 * Initialises libsodium once per process and stops the process if that fails.
 */
#include "common/sodium_init.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "corvane/base/log.hpp"

namespace corvane::link {

void fatal_stop(const char* message) {
    log::error("corvane", "{}", message);
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

void ensure_sodium() {
    // sodium_init returns 1 when the library was already initialised, so only negative results
    // count as failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal_stop("the system random generator works");
}

}  // namespace corvane::link

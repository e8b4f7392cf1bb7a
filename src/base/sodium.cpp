/*
 * Initializes libsodium once per process through a function-local static, which makes concurrent
 * first callers wait for the result, and aborts on failure.
 */
#include "corvane/base/sodium.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "corvane/base/log.hpp"

namespace corvane {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (ready) return;
    constexpr const char* kMessage = "the system random generator works";
    log::error("corvane", "{}", kMessage);
    std::fprintf(stderr, "fatal: %s\n", kMessage);
    std::abort();
}

}  // namespace corvane

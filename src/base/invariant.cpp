/*
 * Reports a broken invariant to the log and to stderr, then aborts the process.
 */
#include "corvane/base/invariant.hpp"

#include <cstdio>
#include <cstdlib>

#include "corvane/base/log.hpp"

namespace corvane {

void invariant_broken(std::string_view what, std::source_location where) {
    log::error("corvane", "a broken invariant at {}:{}: {}", where.file_name(), where.line(), what);
    // The precision bounds the print, since `what` need not end in a NUL.
    std::fprintf(stderr, "fatal: a broken invariant at %s:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace corvane

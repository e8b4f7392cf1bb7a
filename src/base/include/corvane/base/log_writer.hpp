#pragma once

#include <string_view>

#include "corvane/base/error.hpp"

namespace corvane::log {

// Where formatted log lines go (standard error, a log file). The logging layer calls
// write_all once per event with the whole line, its line break included, under its own lock,
// so a writer sees one call at a time and never a part of a line.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Status write_all(std::string_view bytes) = 0;
};

// Sees exactly the bytes a writer has taken, after it took them, under the same lock (for
// keeping the most recent lines in memory). Bytes a writer failed to take are not shown.
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void observe(std::string_view bytes) = 0;
};

}  // namespace corvane::log

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"

namespace corvane::platform {

using ProcessId = std::uint32_t;

// A program to start and how. The program is a path, never looked up along PATH.
struct ProcessCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program path
    // No console for the new process (Windows CREATE_NO_WINDOW; Linux: a session of its own,
    // without a terminal).
    bool no_window = false;
    // Standard input, output and error connected to nothing, rather than shared with this
    // process.
    bool null_stdio = false;
};

// Starts the program without waiting for it; gives its process id.
Result<ProcessId> start_process(const ProcessCommand& command);

}  // namespace corvane::platform

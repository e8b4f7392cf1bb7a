#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"

// A program whose standard output this process takes piece by piece as it comes, and may stop at
// any moment: the form of a transfer that only its reader can hold to a size, and that must not
// outlive the one who asked for it.
namespace corvane::platform {

inline constexpr std::size_t kMostPipedErrorBytes = 65536;

struct PipedRun {
    std::int32_t exit_code = 0;    // as run_process gives it
    bool stopped = false;          // the reader stopped it
    std::string standard_error{};  // its first kMostPipedErrorBytes bytes
};

// Runs the program (a path, never looked up along PATH) with this process's environment,
// standard input from nothing and no console (a session of its own on Linux), hands each piece
// of its standard output to `take` and keeps its standard error. `take` answers false to stop
// it: it is killed at once and collected. The program is killed too when the thread that runs
// this ends first, however it ends (Linux: PR_SET_PDEATHSIG), so nothing it does outlives its
// caller. Fails only when it cannot be started or waited for.
Result<PipedRun> run_process_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::function<bool(std::span<const std::uint8_t>)>& take);

}  // namespace corvane::platform

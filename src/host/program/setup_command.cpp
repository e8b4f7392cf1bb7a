/*
 * Runs the installation for a window that reads its outcome from the exit code and a log file.
 * prepare_setup reads the optional process id, makes the program folder and sends the standard
 * streams to the log there. Only then does setup_command call install, so that its lines and its
 * error land in that log.
 */
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "corvane/base/number_text.hpp"
#include "corvane/host/install_commands.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/platform/console.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kSetupLogName = "setup.log";

// Steps that fail before the log is fresh: the window learns of them by the exit code alone.
Result<std::optional<platform::ProcessId>> prepare_setup(Words args) {
    std::optional<platform::ProcessId> spared;
    if (!args.empty()) {
        const auto pid = parse_unsigned<platform::ProcessId>(args.front());
        if (!pid) {
            return fail(parse_error_with_message("setup takes the process id of the window that asked", pid.error()));
        }
        spared = *pid;
    }
    // Opened only to see whether it can be: a failure here comes before any folder is made or the
    // earlier log is removed.
    if (auto opened = platform::open_service_manager(); !opened) return fail(std::move(opened.error()));
    const auto folder = program_files_dir();
    if (!folder) return fail(folder.error());
    std::error_code code;
    std::filesystem::create_directories(*folder, code);
    if (code) return fail(platform::system_error(code).context(fmt::format("could not create {}", folder->string())));
    const auto log = *folder / kSetupLogName;
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    if (auto sent = platform::send_standard_streams_to(log); !sent) return fail(std::move(sent.error()));
    return spared;
}

}  // namespace

int setup_command(Words args) {
    const auto spared = prepare_setup(args);
    if (!spared) {
        std::fputs(spared.error().report().c_str(), stderr);
        return 1;
    }
    // The process id goes to install as its own argument, so the word list stays empty.
    const std::vector<std::string> no_words;
    const auto installed = install(no_words, *spared, std::cout);
    // Puts the lines of the steps into the log before the error that ended them.
    std::cout.flush();
    if (!installed) {
        std::cerr << "Error: " << installed.error().chain_text() << "\n";
        std::cerr.flush();
        return 1;
    }
    return 0;
}

}  // namespace corvane::host

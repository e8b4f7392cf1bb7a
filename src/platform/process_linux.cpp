/*
 * Starts a program as a child process through posix_spawn and returns its process id without
 * waiting for it. The command's options are first turned into spawn attributes and file actions,
 * which a scoped object holds until the spawn has returned. An error from either step ends in the
 * same message naming the program.
 */
#include "corvane/platform/process.hpp"

#include <initializer_list>

#include <fcntl.h>
#include <spawn.h>

#include "corvane/platform/system_error.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

// posix_spawn's attributes and file actions, released whatever happens.
class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    // A copy would destroy the same attributes and actions twice.
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Gives 0 or the error number of the first call that failed, the same convention as
    // posix_spawn, so start_process can keep both in one variable.
    int apply(const ProcessCommand& command) {
        if (command.no_window) {
            // A session of its own leaves the child without the caller's controlling terminal.
            if (const int error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID)) return error;
        }
        if (command.null_stdio) {
            if (const int error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return error;
            for (const int fd : {1, 2}) {
                if (const int error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0)) return error;
            }
        }
        return 0;
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<ProcessId> start_process(const ProcessCommand& command) {
    std::vector<std::string> words;
    words.push_back(command.program.string());
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until the spawn
    // returns.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    int error = settings.apply(command);
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawn(&pid, command.program.c_str(), settings.actions(), settings.attributes(),
                              argv.data(), environ);
    }
    if (error != 0) {
        return fail(system_error(std::error_code(error, std::system_category()))
                        .context(fmt::format("could not start {}", command.program.string())));
    }
    return static_cast<ProcessId>(pid);
}

}  // namespace corvane::platform

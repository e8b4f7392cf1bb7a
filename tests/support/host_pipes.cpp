/*
 * Polls a host's run folder until a socket name turns up there or the time limit passes.
 */
#include "support/host_pipes.hpp"

#include "support/eventually.hpp"

namespace corvane::test {

std::string user_pipe_name(const std::filesystem::path& local, std::chrono::milliseconds limit) {
    std::string name;
    eventually(
        [&] {
            std::error_code ignored;
            // The error code keeps a folder that does not exist yet from throwing; the loop then
            // sees no entries.
            for (const auto& entry : std::filesystem::directory_iterator(local / "Corvane" / "run", ignored)) {
                const auto file = entry.path().filename().string();
                if (file.starts_with("CorvaneHost-") && !file.ends_with(".lock")) name = file;
            }
            return !name.empty();
        },
        limit);
    return name;
}

}  // namespace corvane::test

#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvane::test {

// The control pipe of a per-user host whose user's local application data is `local`: the name
// of its socket in the run folder there, once the host has made it; empty when none came within
// the limit.
std::string user_pipe_name(const std::filesystem::path& local, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace corvane::test

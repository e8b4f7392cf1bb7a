#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

// A call that might open a FIFO a test put in a file's place, and so wait for good for a reader.
namespace corvane::test {

// The call's result when it ends within the limit; none when it does not, and then the FIFO is
// opened for reading for a while, so that the call ends and the test goes on to fail.
template <class Call>
auto unless_it_waits_on(const std::filesystem::path& fifo, Call call,
                        std::chrono::seconds limit = std::chrono::seconds(20)) -> std::optional<decltype(call())> {
    auto result = std::async(std::launch::async, std::move(call));
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    (void)result.wait_for(limit);
    if (reader != -1) ::close(reader);
    return std::nullopt;
}

}  // namespace corvane::test

#pragma once

#include <chrono>
#include <thread>

namespace corvane::test {

// Asks `condition` again and again, 10 ms apart, until it holds or `limit` has passed; whether it
// held. For what another process or thread brings about in its own time.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvane::test

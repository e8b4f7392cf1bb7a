#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/timer.hpp"

// How many lines alike one session may write: a peer that keeps sending what this end refuses
// must not fill its log. Each kind of line may come a few times in a window of time; the rest
// are counted, and the count is said when the next line of the kind may come or the session
// ends. Times are given: nothing here reads a clock.
namespace corvane {

class RepeatLimit {
public:
    struct Verdict {
        bool write = false;
        std::uint64_t left_out = 0;  // lines of the kind left out since the last one written
    };

    // `burst` lines of a kind in every `window`.
    RepeatLimit(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

    // Whether a line of the kind `key` may be written at `now`.
    Verdict admit(std::string_view key, Clock::time_point now);

    // The kinds with lines left out and not said yet, and how many; their counts start again.
    std::vector<std::pair<std::string, std::uint64_t>> take_left_out();

private:
    struct Kind {
        Clock::time_point window_start{};
        std::size_t written = 0;  // in the current window
        std::uint64_t left_out = 0;
    };

    std::size_t burst_;
    Clock::duration window_;
    // One entry per call site's kind: a fixed, small set.
    std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace corvane

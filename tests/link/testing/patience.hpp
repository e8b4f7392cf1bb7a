#pragma once

#include <chrono>

namespace corvane::link {

// How long a link test waits for what it expects: a bound for failures, never reached when
// things work; longer for tests that open whole sessions, and longer again for video streams.
inline constexpr std::chrono::seconds kPatience{10};
inline constexpr std::chrono::seconds kSessionPatience{20};
inline constexpr std::chrono::seconds kStreamPatience{30};
// For the largest frames (32 MiB), whose transfer alone can take that long on a busy machine
// under a sanitizer.
inline constexpr std::chrono::seconds kBulkPatience{120};

}  // namespace corvane::link

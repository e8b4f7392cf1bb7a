#pragma once

#include <cstdint>
#include <string>

#include "common/close_cause.hpp"

namespace corvane::link {

// The application close codes of a link session; the reason texts are the closer's.
inline constexpr std::uint64_t kCloseNormal = 0;        // the owners' reason is "closed"
inline constexpr std::uint64_t kCloseError = 1;         // an error ended the session
inline constexpr std::uint64_t kCloseNotPaired = 2;     // the host no longer knows the device as paired
inline constexpr std::uint64_t kCloseReplaced = 3;      // a newer session of the device replaced it
inline constexpr std::uint64_t kCloseHostShutdown = 4;  // the host is shutting down

// The word a session reports for the end of its connection: for a close by the peer the word
// of its code ("closed_by_peer", "error", "not_paired", "replaced", "host_shutdown"; "error"
// for codes above 4), "timed_out" for an idle time-out or a reset, "closed" for a close by this
// end, and "error" for anything else, which is also logged.
std::string end_reason_word(const CloseCause& cause);

}  // namespace corvane::link

#pragma once

#include <string>
#include <string_view>

#include "corvane/link/connect_error.hpp"

// The reasons the window shows, said in words: why connecting failed and why a session ended.
// The link, the host and the signalling service name their reasons by protocol words
// ("not_paired", "message_too_large", "room_full"); a person reads what happened instead.
namespace corvane::client {

// A failed connection attempt, as the host list's notice "Could not connect: {}" says it: the
// host's refusals, the service's refusals and the connection's end words in words. A text
// that names protocol codes (a transport error, a TLS alert) gives only the kind of failure; any
// other text is shown as the link gives it, its control characters escaped.
std::string connect_error_words(const link::ConnectError& error);

// A link end word (the reason of a session's end) in words, for "The session ended ({}).".
std::string end_reason_words(std::string_view reason);

}  // namespace corvane::client

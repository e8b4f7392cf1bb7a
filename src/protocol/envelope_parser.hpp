#pragma once

#include <string>
#include <string_view>

#include "body_schema.hpp"

namespace corvane::protocol {

// One envelope as read from the text: the kind name and the body, unread.
struct Envelope {
    std::string kind;
    Json body;  // null when the envelope has none
};

// Arrays and objects may nest this deep, the envelope itself being the first level.
inline constexpr int kMaxEnvelopeDepth = 127;

// Parses the JSON text of one envelope: an object with "t" and "b" (other keys skipped, a
// repeated "t" or "b" refused) or an array [kind, body]. Only white space may follow it. The
// body is kept as a JSON value whose objects are key-sorted maps, the last of repeated keys
// winning. A fault names its line and column.
Result<Envelope> parse_envelope(std::string_view text);

}  // namespace corvane::protocol

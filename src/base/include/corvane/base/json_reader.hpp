#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/base/error.hpp"

// The one reader of JSON text that comes from outside: service frames and the signals inside
// them, the service's refusals, the state files and the control pipe's records. Every text is
// read strictly:
// - one value, with nothing but JSON white space (space, tab, LF, CR) before or after it; a NUL
//   byte after the value is refused like any other character, and so is a byte order mark;
// - strings are well-formed UTF-8, and escapes name no lone surrogate;
// - arrays and objects nest at most `max_depth` levels, so deep text costs no memory or time;
// - a key given twice in one object follows the reader's rule: refused at every depth, the last
//   one winning, or kept for a record reader that names the repeated member itself.
// The control envelope reader keeps its own event handler (its faults name their line and
// column) under the same rules.
namespace corvane::json {

// A value whose objects keep every member in the order written, repeats included.
using Value = nlohmann::ordered_json;

enum class RepeatedKeys : std::uint8_t {
    // A key given twice in any object makes the text unreadable.
    Refuse,
    // The later member replaces the earlier one.
    LastWins,
};

struct ReadRules {
    std::size_t max_depth = 128;
    RepeatedKeys repeated_keys = RepeatedKeys::Refuse;
};

// The value of one JSON text, its objects as maps ordered by key.
Result<nlohmann::json> read_json(std::string_view text, const ReadRules& rules);

// The value of one JSON text with every member kept as written, for readers of records that
// refuse a repeated member by name (`ObjectReader`) or look at repeats themselves.
Result<Value> read_document(std::string_view text, std::size_t max_depth);

// What made a text unreadable, for readers whose files word some refusals their own way.
enum class RefusalKind : std::uint8_t {
    // Not one JSON value: a syntax fault, a string that is not UTF-8, a byte order mark.
    Malformed,
    // One whole value followed by something other than white space (a NUL byte included).
    TextAfterValue,
    // Arrays and objects nested deeper than the reader's limit.
    TooDeep,
    // A key given twice where the reader's rule refuses it.
    RepeatedKey,
};

struct Refusal {
    RefusalKind kind = RefusalKind::Malformed;
    Error error;
};

// As `read_document`, telling what kind of fault made the text unreadable.
std::expected<Value, Refusal> read_document_or_refusal(std::string_view text, std::size_t max_depth);

// Whether some object in the value, at any depth, holds a key twice.
bool repeats_a_key(const Value& value);

}  // namespace corvane::json

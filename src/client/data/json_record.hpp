#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/base/json_document.hpp"

// The client's JSON files: texts read by base's strict reader with every member kept, and records
// read in the words of the files' refusals. A record is a JSON object whose members may come in
// any order (unknown ones skipped, a known one given twice refused), or a JSON array of its
// values in field order.
namespace corvane::client::json_record {

// Objects keep every member in the order written, repeats included.
using Value = corvane::json::Value;

// One JSON text: a single value with nothing but JSON white space (space, tab, line feed,
// carriage return) around it ("trailing characters" otherwise, a NUL byte included), nested at
// most 128 levels deep; a byte order mark is refused like any other character.
Result<Value> parse_text(std::string_view text);

// A record's name in messages ("struct HostEntry") and its fields in order, of which the first
// `required` must be present.
struct RecordShape {
    std::string_view name;
    std::span<const std::string_view> fields;
    std::size_t required = 0;
};

// Hands each field present in the record, with its position in the shape, to `read_field`,
// stopping at the first failure. Refusals: "duplicate field `{}`", "missing field `{}`",
// "invalid length {}, expected {} with {} elements" and "invalid type: {}, expected {}".
Status read_record(const Value& value, const RecordShape& shape,
                   const std::function<Status(std::size_t field, const Value& value)>& read_field);

// What a value is, for messages: null, boolean `true`, integer `5`, floating point `60.0`,
// string "x", sequence, map.
std::string describe(const Value& value);

Error invalid_type(const Value& value, std::string_view expected);

// Field values. The optional readers take null as absent.
Result<std::string> read_string(const Value& value);
Result<std::optional<std::string>> read_optional_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::optional<bool>> read_optional_bool(const Value& value);
// A JSON integer from 0 to `max` (no fraction, no exponent); `type` names it in messages (u32).
Result<std::optional<std::uint64_t>> read_optional_unsigned(const Value& value, std::uint64_t max,
                                                            std::string_view type);

// One of the words: the word as a string, or an object of exactly one key, the word, whose value
// is null. `type` names the enumeration in messages.
Result<std::size_t> read_word(const Value& value, std::span<const std::string_view> words, std::string_view type);

// Compact text (no white space) or the two-space indented text, with no line end after the last
// bracket; strings that are not UTF-8 are written with U+FFFD in place of each bad sequence.
using corvane::json::compact_text;
using corvane::json::pretty_text;

}  // namespace corvane::client::json_record

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/base/error.hpp"

// The strict reading of the client's JSON files. A record is a JSON object whose members may
// come in any order (unknown ones skipped, a known one given twice refused), or a JSON array of
// its values in field order. Everything here stays inside this file pair, so that the reader
// the host's state files use can take its place.
namespace corvane::pairing::json {

// Objects keep every member in the order written, repeats included.
using Value = nlohmann::ordered_json;

// One JSON text: a single value with nothing but JSON white space (space, tab, line feed,
// carriage return) around it ("trailing characters" otherwise), nested at most 128 levels deep.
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
// bracket. Strings that are not UTF-8 are written with U+FFFD in place of each bad sequence, so
// writing never fails.
std::string compact_text(const Value& value);
std::string pretty_text(const Value& value);

}  // namespace corvane::pairing::json

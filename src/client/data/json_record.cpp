/*
 * Turns JSON text into a DOM value and reads records, strings, flags, numbers and enumeration
 * words out of it. `read_record` handles the shape of a record and calls back for each field
 * present; the callback would normally use the small readers below, whose errors come back wrapped
 * in the field's name, so nested records build up a path. Nothing is kept between calls, and each
 * failure is returned as an error whose wording `describe` and `invalid_type` keep uniform.
 */
#include "data/json_record.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/json_reader.hpp"

namespace corvane::client::json_record {

namespace {

// Deeper nesting is refused: no record of the client nests more than three levels, and the DOM
// recurses once per level when it is copied or destroyed.
constexpr std::size_t kMaxDepth = 128;

// A field's error under the field's name: "in `settings`: in `frame_rate`: ...".
Error with_field(std::string_view field, Error error) { return std::move(error).context(fmt::format("in `{}`", field)); }

}  // namespace

Result<Value> parse_text(std::string_view text) {
    auto document = corvane::json::read_document_or_refusal(text, kMaxDepth);
    if (document) return std::move(*document);
    // Two kinds of refusal get wording of their own; the others pass on the reader's own error.
    switch (document.error().kind) {
        case corvane::json::RefusalKind::TextAfterValue: return fail("trailing characters");
        case corvane::json::RefusalKind::TooDeep:
            return fail("recursion limit exceeded: nested deeper than {} levels", kMaxDepth);
        default: return std::unexpected(std::move(document.error().error));
    }
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        // The two integer types are read separately because a value above the signed 64-bit
        // maximum would not survive `get<std::int64_t>`.
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case Value::value_t::string: return fmt::format("string {}", compact_text(value));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "a value";
    }
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Status read_record(const Value& value, const RecordShape& shape,
                   const std::function<Status(std::size_t field, const Value& value)>& read_field) {
    // Both forms of a record go through here, so an error names its field even when the array form
    // gave no key.
    const auto read_one = [&](std::size_t field, const Value& member) -> Status {
        auto read = read_field(field, member);
        if (!read) return fail(with_field(shape.fields[field], std::move(read.error())));
        return {};
    };
    if (value.is_array()) {
        // Values may be left off only at the end, down to `required`. With three fields of which
        // two are required, arrays of two or three values pass, and one or four are refused.
        if (value.size() < shape.required || value.size() > shape.fields.size()) {
            return fail("invalid length {}, expected {} with {} elements", value.size(), shape.name,
                        shape.fields.size());
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_one(i, value[i]); !read) return read;
        }
        return {};
    }
    if (!value.is_object()) return fail(invalid_type(value, shape.name));

    // The object keeps repeated members, so duplicates have to be caught here. Marks go by
    // position in the shape, the same number that `read_field` gets.
    std::vector<bool> seen(shape.fields.size(), false);
    for (const auto& [key, member] : *value.get_ptr<const Value::object_t*>()) {
        const auto known = std::find(shape.fields.begin(), shape.fields.end(), key);
        // Skipped before the duplicate check, so an unknown key may even be repeated.
        if (known == shape.fields.end()) continue;
        const auto field = static_cast<std::size_t>(known - shape.fields.begin());
        // Tested before the value is read, so `read_field` runs at most once per field.
        if (seen[field]) return fail("duplicate field `{}`", key);
        seen[field] = true;
        if (auto read = read_one(field, member); !read) return read;
    }
    // Runs last, so a bad value or a duplicate is reported ahead of a missing field. A member
    // given as null counts as present here; whether null will do is up to its reader.
    for (std::size_t i = 0; i < shape.required; ++i) {
        if (!seen[i]) return fail("missing field `{}`", shape.fields[i]);
    }
    return {};
}

Result<std::string> read_string(const Value& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Value& value) {
    if (value.is_null()) return std::nullopt;
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool(const Value& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::optional<bool>> read_optional_bool(const Value& value) {
    if (value.is_null()) return std::nullopt;
    auto flag = read_bool(value);
    if (!flag) return std::unexpected(std::move(flag.error()));
    return std::optional<bool>(*flag);
}

Result<std::optional<std::uint64_t>> read_optional_unsigned(const Value& value, std::uint64_t max,
                                                            std::string_view type) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // The limit itself is allowed: with a `max` of 255, 255 is returned and 256 is an invalid
        // value, not an invalid type.
        if (number <= max) return number;
        return fail("invalid value: {}, expected {}", describe(value), type);
    }
    // nlohmann gives the signed type only to negative numbers, and to -0.
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() == 0) return std::uint64_t{0};
        return fail("invalid value: {}, expected {}", describe(value), type);
    }
    // Numbers with a fraction or exponent end up here even when whole, as 5.0 does, because the
    // parser stores them as floating point.
    return fail(invalid_type(value, type));
}

Result<std::size_t> read_word(const Value& value, std::span<const std::string_view> words, std::string_view type) {
    std::string_view given;
    if (value.is_string()) {
        given = value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        const auto& members = *value.get_ptr<const Value::object_t*>();
        // Repeats are kept, so the same word written twice counts as two members and is refused.
        // The test also makes `front()` below valid.
        if (members.size() != 1) return fail("invalid value: map, expected map with a single key");
        if (!members.front().second.is_null()) return fail(invalid_type(members.front().second, "unit variant"));
        given = members.front().first;
    } else {
        return fail(invalid_type(value, fmt::format("enum {}", type)));
    }
    const auto found = std::find(words.begin(), words.end(), given);
    // The result is a position in `words`, so reordering that list changes what callers receive.
    if (found != words.end()) return static_cast<std::size_t>(found - words.begin());
    std::string expected;
    for (const auto& known : words) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", known);
    return fail("unknown variant `{}`, expected one of {}", given, expected);
}

}  // namespace corvane::client::json_record

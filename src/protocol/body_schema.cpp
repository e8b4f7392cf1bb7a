/*
 * Carries out the table-driven reading and writing of bodies and words the faults. Reading enters
 * at read_struct, which takes the object or the array path; each field's read function leads to a
 * read_value overload, which may come back to read_struct for a nested body. The first fault ends
 * the read, and fields stored before it stay changed in the body. Writing runs the same way
 * through write_struct and write_value.
 */
#include "body_schema.hpp"

#include <limits>

#include "corvane/base/utf8.hpp"
#include "corvane/protocol/base64.hpp"

namespace corvane::protocol {

namespace {

// Strings are shown only in part in fault descriptions: a peer's text may be long.
constexpr std::size_t kShownStringBytes = 64;

std::string_view shown_part(std::string_view text) { return utf8_prefix(text, kShownStringBytes); }

std::string struct_expectation(const SchemaView& schema) {
    return fmt::format("struct {} with {} element{}", schema.name, schema.fields.size(),
                       schema.fields.size() == 1 ? "" : "s");
}

// Gives the index of the key in the table, or -1, which read_object uses to pass over unknown keys
// without a fault.
int find_field(const SchemaView& schema, std::string_view key) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (schema.fields[i].key == key) return static_cast<int>(i);
    }
    return -1;
}

// Reads by key, one stage at a time, so a missing required field of stage 0 is reported before a
// bad value in stage 1. A missing field that is not required keeps what the body already holds, so
// the caller must hand over a body set to its defaults.
Status read_object(const SchemaView& schema, const Json::object_t& entries, void* body) {
    std::uint8_t last_stage = 0;
    for (const auto& field : schema.fields) last_stage = std::max(last_stage, field.stage);
    // One bit per field index, which limits a table to 32 fields.
    std::uint32_t seen = 0;
    for (std::uint8_t stage = 0; stage <= last_stage; ++stage) {
        // Entries come in byte order of their keys, so of several faulty values the one whose
        // key sorts first is reported.
        for (const auto& [key, value] : entries) {
            const auto index = find_field(schema, key);
            if (index < 0 || schema.fields[index].stage != stage) continue;
            // Presence is not consulted here: a null reaches the field's own reader, which clears
            // a std::optional but reports a type fault for a plain bool or string, even a
            // defaulted one.
            if (auto status = schema.fields[index].read(value, body); !status) return status;
            seen |= 1u << index;
        }
        for (std::size_t i = 0; i < schema.fields.size(); ++i) {
            const auto& field = schema.fields[i];
            // The absence check covers this stage only, since fields of later stages have not been
            // looked for yet.
            if (field.stage != stage || (seen & (1u << i)) != 0) continue;
            if (field.presence == Presence::Required) return fail(missing_field(field.key));
        }
    }
    return {};
}

// Reads by position in table order; stages play no part. With three fields of which the last is
// optional, two items are enough, while one item fails at the second field if that is required.
Status read_array(const SchemaView& schema, const Json::array_t& items, void* body) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const auto& field = schema.fields[i];
        if (i >= items.size()) {
            if (field.presence != Presence::Required) continue;
            return fail(invalid_length(items.size(), struct_expectation(schema)));
        }
        if (auto status = field.read(items[i], body); !status) return status;
    }
    // Surplus items are noticed only after the known fields were read, so a bad value among those
    // is reported first.
    if (items.size() > schema.fields.size()) {
        return fail(invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
}

// Stores the number only if it fits Int. A JSON integer outside the range is an invalid value,
// such as 300 for a u8, while any other kind, including the floating-point 5.0, is an invalid
// type. On a fault, out is left alone.
template <class Int>
Status read_integer(const Json& value, Int& out, std::string_view type_name) {
    using Limits = std::numeric_limits<Int>;
    // The JSON library keeps unsigned and signed integers as separate kinds, and a non-negative
    // number may be held as either, so both branches check the upper limit.
    if (value.type() == Json::value_t::number_unsigned) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(Limits::max())) {
            return fail(invalid_value(value, type_name));
        }
        out = static_cast<Int>(number);
        return {};
    }
    if (value.type() == Json::value_t::number_integer) {
        const auto number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // The sign is tested before the cast: -1 cast to 64 unsigned bits is the largest u64
            // and would pass as in range.
            if (number < 0 || static_cast<std::uint64_t>(number) > Limits::max()) {
                return fail(invalid_value(value, type_name));
            }
        } else {
            if (number < Limits::min() || number > Limits::max()) {
                return fail(invalid_value(value, type_name));
            }
        }
        out = static_cast<Int>(number);
        return {};
    }
    return fail(invalid_type(value, type_name));
}

}  // namespace

std::string describe_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: {
        std::string text = "floating point `";
        append_json_number(text, value.get<double>());
        return text + "`";
    }
    case Json::value_t::string: {
        const auto& full = value.get_ref<const std::string&>();
        const auto shown = shown_part(full);
        std::string text = "string ";
        append_json_string(text, shown);
        // The dots go after the closing quotation mark, so they cannot be taken for part of the
        // string itself.
        if (shown.size() < full.size()) text += "...";
        return text;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe_value(value), expected));
}

Error missing_field(std::string_view key) {
    return Error(fmt::format("missing field `{}`", key));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

// Lists the accepted words by their number: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`" from
// three on.
Error unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    std::string expected;
    if (words.size() == 1) {
        expected = fmt::format("`{}`", words[0]);
    } else if (words.size() == 2) {
        expected = fmt::format("`{}` or `{}`", words[0], words[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", words[i]);
        }
    }
    std::string shown;
    append_json_string(shown, shown_part(word));
    // The word between backticks, without the quotation marks of its JSON form.
    return Error(fmt::format("unknown variant `{}`, expected {}",
                             std::string_view(shown).substr(1, shown.size() - 2), expected));
}

// An array is accepted only if the schema is not object_only; otherwise it gets the same type
// fault as a number or a null would.
Status read_struct(const SchemaView& schema, const Json& value, void* body) {
    if (value.is_object()) return read_object(schema, value.get_ref<const Json::object_t&>(), body);
    if (value.is_array() && !schema.object_only) {
        return read_array(schema, value.get_ref<const Json::array_t&>(), body);
    }
    return fail(invalid_type(value, fmt::format("struct {}", schema.name)));
}

void write_struct(const SchemaView& schema, JsonWriter& writer, const void* body) {
    writer.begin_object();
    // Following write_order puts the keys in byte order, whatever order the table declares them
    // in.
    for (const auto index : schema.write_order) {
        const auto& field = schema.fields[index];
        // at_default may be null for a required field, so presence has to be tested first.
        if (field.presence != Presence::Required && field.at_default(body)) continue;
        writer.key(field.key);
        field.write(writer, body);
    }
    writer.end_object();
}

// With the words "a" and "b", both "b" and {"b": null} give 1. The index is cast straight to the
// enumeration by the caller, so the words must stand in the order of its values.
Result<std::size_t> read_word(const Json& value, std::span<const std::string_view> words) {
    const std::string* word = nullptr;
    const Json* unit = nullptr;
    if (value.is_string()) {
        word = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        const auto& entries = value.get_ref<const Json::object_t&>();
        // An empty map is refused here too, which makes the begin() below valid.
        if (entries.size() != 1) return fail(invalid_value(value, "map with a single key"));
        word = &entries.begin()->first;
        unit = &entries.begin()->second;
    } else {
        return fail(invalid_type(value, "string or map"));
    }
    std::size_t index = 0;
    while (index < words.size() && words[index] != *word) ++index;
    if (index == words.size()) return fail(unknown_variant(*word, words));
    // Checked after the word, so an unknown word with a non-null value is reported as an unknown
    // variant.
    if (unit != nullptr && !unit->is_null()) return fail(invalid_type(*unit, "null"));
    return index;
}

// No conversion is attempted: 0, 1 and "true" are type faults.
Status read_value(const Json& value, bool& out) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

Status read_value(const Json& value, std::string& out) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
    return {};
}

// Integers are accepted as well, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Status read_value(const Json& value, double& out) {
    switch (value.type()) {
    case Json::value_t::number_float: out = value.get<double>(); return {};
    case Json::value_t::number_unsigned:
        out = static_cast<double>(value.get<std::uint64_t>());
        return {};
    case Json::value_t::number_integer:
        out = static_cast<double>(value.get<std::int64_t>());
        return {};
    default: return fail(invalid_type(value, "f64"));
    }
}

// The last argument serves only as the expected type in fault texts; the range comes from the type
// of out.
Status read_value(const Json& value, std::int8_t& out) { return read_integer(value, out, "i8"); }
Status read_value(const Json& value, std::int64_t& out) { return read_integer(value, out, "i64"); }
Status read_value(const Json& value, std::uint8_t& out) { return read_integer(value, out, "u8"); }
Status read_value(const Json& value, std::uint16_t& out) { return read_integer(value, out, "u16"); }
Status read_value(const Json& value, std::uint32_t& out) { return read_integer(value, out, "u32"); }
Status read_value(const Json& value, std::uint64_t& out) { return read_integer(value, out, "u64"); }

// Being no template, this overload wins over the one for vectors of T, so bytes are read from
// base64 text and an array of numbers is a type fault. The decoder's own fault is passed on, and
// out changes only on success.
Status read_value(const Json& value, std::vector<std::uint8_t>& out) {
    if (!value.is_string()) return fail(invalid_type(value, "base64 text"));
    auto bytes = decode_base64(value.get_ref<const std::string&>());
    if (!bytes) return fail(std::move(bytes.error()));
    out = std::move(*bytes);
    return {};
}

void write_value(JsonWriter& writer, bool value) { writer.boolean(value); }
void write_value(JsonWriter& writer, const std::string& value) { writer.string(value); }
void write_value(JsonWriter& writer, double value) { writer.number(value); }
// Narrow integers are widened to 64 bits with their signedness kept; the braces would not compile
// if a value could be lost.
void write_value(JsonWriter& writer, std::int8_t value) { writer.integer(std::int64_t{value}); }
void write_value(JsonWriter& writer, std::int64_t value) { writer.integer(value); }
void write_value(JsonWriter& writer, std::uint8_t value) { writer.integer(std::uint64_t{value}); }
void write_value(JsonWriter& writer, std::uint16_t value) { writer.integer(std::uint64_t{value}); }
void write_value(JsonWriter& writer, std::uint32_t value) { writer.integer(std::uint64_t{value}); }
void write_value(JsonWriter& writer, std::uint64_t value) { writer.integer(value); }
// Chosen over the vector template for the same reason as its reader, so the two must keep to the
// same base64 form.
void write_value(JsonWriter& writer, const std::vector<std::uint8_t>& value) {
    writer.base64(value);
}

}  // namespace corvane::protocol

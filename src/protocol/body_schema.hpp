#pragma once

// The reading and writing rules every control body shares, driven by a table of the body's
// fields: its keys, positions, which are optional or defaulted, and how each value is read and
// written. A body declares its table once (control_bodies.hpp); the readers and writers here do
// the rest, so every body follows the same rules and reports faults in the same words.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/base/error.hpp"
#include "json_writer.hpp"

namespace corvane::protocol {

using Json = nlohmann::json;

// ---- Fault descriptions ----

// The value found, for an invalid-type or invalid-value fault: "integer `5`", "map", ...
std::string describe_value(const Json& value);

Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);
Error missing_field(std::string_view key);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view word, std::span<const std::string_view> words);

// ---- Fields and tables ----

enum class Presence : std::uint8_t {
    Required,   // always written; missing or null is a fault
    Defaulted,  // left out at its default (false, 0, empty); missing reads as the default
    Optional,   // a std::optional: left out when absent; missing or null reads as absent
};

// One field, with the body behind a void pointer so one reader serves every body.
struct FieldSpec {
    std::string_view key;
    Presence presence = Presence::Required;
    // Fields are read in stages: every entry of the object is walked once per stage and the
    // fields of that stage are read and checked for absence before the next stage begins.
    std::uint8_t stage = 0;
    Status (*read)(const Json& value, void* body) = nullptr;
    void (*write)(JsonWriter& writer, const void* body) = nullptr;
    bool (*at_default)(const void* body) = nullptr;  // not for required fields
};

struct SchemaView {
    std::string_view name;  // "CursorShape"; expectation texts say "struct CursorShape"
    std::span<const FieldSpec> fields;
    std::span<const std::uint8_t> write_order;  // field indices by byte order of their keys
    bool object_only = false;
};

template <std::size_t N>
struct Schema {
    std::string_view name;
    std::array<FieldSpec, N> fields;
    std::array<std::uint8_t, N> write_order;
    bool object_only;

    constexpr SchemaView view() const { return {name, fields, write_order, object_only}; }
};

// Reads a body from its object or array form into `body`, which holds the defaults.
Status read_struct(const SchemaView& schema, const Json& value, void* body);
void write_struct(const SchemaView& schema, JsonWriter& writer, const void* body);

// BodySchema<T>::value is the table of body T; specialised for every body.
template <class T>
struct BodySchema;

template <class T>
concept SchemaBody = requires { BodySchema<T>::value.view(); };

// EnumWords<E>::words lists the enumeration's words in the order of its values.
template <class E>
struct EnumWords;

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

// ---- Values ----

Status read_value(const Json& value, bool& out);
Status read_value(const Json& value, std::string& out);
Status read_value(const Json& value, double& out);
Status read_value(const Json& value, std::int8_t& out);
Status read_value(const Json& value, std::int64_t& out);
Status read_value(const Json& value, std::uint8_t& out);
Status read_value(const Json& value, std::uint16_t& out);
Status read_value(const Json& value, std::uint32_t& out);
Status read_value(const Json& value, std::uint64_t& out);
Status read_value(const Json& value, std::vector<std::uint8_t>& out);  // base64 text
template <class T>
Status read_value(const Json& value, std::optional<T>& out);
template <class T>
Status read_value(const Json& value, std::vector<T>& out);
template <WordEnum E>
Status read_value(const Json& value, E& out);
template <SchemaBody T>
Status read_value(const Json& value, T& out);

void write_value(JsonWriter& writer, bool value);
void write_value(JsonWriter& writer, const std::string& value);
void write_value(JsonWriter& writer, double value);
void write_value(JsonWriter& writer, std::int8_t value);
void write_value(JsonWriter& writer, std::int64_t value);
void write_value(JsonWriter& writer, std::uint8_t value);
void write_value(JsonWriter& writer, std::uint16_t value);
void write_value(JsonWriter& writer, std::uint32_t value);
void write_value(JsonWriter& writer, std::uint64_t value);
void write_value(JsonWriter& writer, const std::vector<std::uint8_t>& value);
template <class T>
void write_value(JsonWriter& writer, const std::optional<T>& value);
template <class T>
void write_value(JsonWriter& writer, const std::vector<T>& value);
template <WordEnum E>
void write_value(JsonWriter& writer, E value);
template <SchemaBody T>
void write_value(JsonWriter& writer, const T& value);

// An enumeration value: its word as a string, or a map whose single key is the word and whose
// value is null. Gives the word's index.
Result<std::size_t> read_word(const Json& value, std::span<const std::string_view> words);

template <class T>
Status read_value(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto status = read_value(value, inner); !status) return status;
    out = std::move(inner);
    return {};
}

template <class T>
Status read_value(const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    const auto& items = value.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(items.size());
    for (const auto& item : items) {
        T element{};
        if (auto status = read_value(item, element); !status) return status;
        out.push_back(std::move(element));
    }
    return {};
}

template <WordEnum E>
Status read_value(const Json& value, E& out) {
    const auto index = read_word(value, EnumWords<E>::words);
    if (!index) return fail(index.error());
    out = static_cast<E>(*index);
    return {};
}

template <SchemaBody T>
Status read_value(const Json& value, T& out) {
    return read_struct(BodySchema<T>::value.view(), value, &out);
}

template <class T>
void write_value(JsonWriter& writer, const std::optional<T>& value) {
    if (value) {
        write_value(writer, *value);
    } else {
        writer.null();
    }
}

template <class T>
void write_value(JsonWriter& writer, const std::vector<T>& value) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
}

template <WordEnum E>
void write_value(JsonWriter& writer, E value) {
    writer.string(EnumWords<E>::words[static_cast<std::size_t>(value)]);
}

template <SchemaBody T>
void write_value(JsonWriter& writer, const T& value) {
    write_struct(BodySchema<T>::value.view(), writer, &value);
}

// ---- Building tables ----

template <auto Member>
struct MemberOf;

template <class B, class V, V B::*Member>
struct MemberOf<Member> {
    using BodyType = B;
    using Value = V;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A field that is required, or optional when its member is a std::optional.
template <auto Member>
constexpr FieldSpec field(std::string_view key, std::uint8_t stage = 0) {
    using B = typename MemberOf<Member>::BodyType;
    using V = typename MemberOf<Member>::Value;
    FieldSpec spec;
    spec.key = key;
    spec.stage = stage;
    spec.read = [](const Json& value, void* body) {
        return read_value(value, static_cast<B*>(body)->*Member);
    };
    spec.write = [](JsonWriter& writer, const void* body) {
        write_value(writer, static_cast<const B*>(body)->*Member);
    };
    if constexpr (kIsOptional<V>) {
        spec.presence = Presence::Optional;
        spec.at_default = [](const void* body) {
            return !(static_cast<const B*>(body)->*Member).has_value();
        };
    }
    return spec;
}

// A field that reads as its default (false, 0, empty) when missing and is left out at it.
template <auto Member>
constexpr FieldSpec defaulted_field(std::string_view key) {
    using B = typename MemberOf<Member>::BodyType;
    using V = typename MemberOf<Member>::Value;
    FieldSpec spec = field<Member>(key);
    spec.presence = Presence::Defaulted;
    spec.at_default = [](const void* body) {
        return static_cast<const B*>(body)->*Member == V{};
    };
    return spec;
}

template <class... Fields>
constexpr auto make_schema(std::string_view name, bool object_only, Fields... fields) {
    constexpr std::size_t n = sizeof...(Fields);
    Schema<n> schema{name, {fields...}, {}, object_only};
    for (std::size_t i = 0; i < n; ++i) schema.write_order[i] = static_cast<std::uint8_t>(i);
    // Insertion sort by key: a handful of fields, done once at compile time.
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0; --j) {
            const auto& left = schema.fields[schema.write_order[j - 1]].key;
            const auto& right = schema.fields[schema.write_order[j]].key;
            if (!(right < left)) break;
            std::swap(schema.write_order[j - 1], schema.write_order[j]);
        }
    }
    return schema;
}

template <class... Fields>
constexpr auto body_schema(std::string_view name, Fields... fields) {
    return make_schema(name, false, fields...);
}

// A body read only from its object form.
template <class... Fields>
constexpr auto object_schema(std::string_view name, Fields... fields) {
    return make_schema(name, true, fields...);
}

}  // namespace corvane::protocol

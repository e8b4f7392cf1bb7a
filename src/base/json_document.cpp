/*
 * Parses JSON text into values, writes values back as text, and reads typed fields out of an
 * object. An ObjectReader is built over one value and then asked for fields by key; its typed
 * getters look the key up through `member`, directly or by way of `required`. The first failure
 * sticks, and later getters give placeholders such as an empty string or zero, so a caller can
 * read fields in a row but must check `finish` before using them.
 */
#include "corvane/base/json_document.hpp"

#include <utility>

#include <fmt/format.h>

namespace corvane::json {

namespace {

// Deeper nesting is refused: no record nests more than four levels, and the value's copies (when
// an object's member list grows) recurse once per level.
constexpr std::size_t kMaxDepth = 128;

std::string dump(const Value& value, int indent) {
    // With `replace`, bytes that are no UTF-8 come out as U+FFFD; the default handler would throw.
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<Value> parse_document(std::string_view text) { return read_document(text, kMaxDepth); }

std::string compact_text(const Value& value) { return dump(value, -1); }

std::string pretty_text(const Value& value) { return dump(value, 2); }

ObjectReader::ObjectReader(const Value& value, std::string_view record) : record_(record) {
    if (!value.is_object()) {
        fail(Error(fmt::format("invalid type: expected {}", record)));
        return;
    }
    // Points into `value`, which must therefore outlive the reader's lookups.
    members_ = value.get_ptr<const Value::object_t*>();
}

const Value* ObjectReader::member(std::string_view key) {
    if (failed()) return nullptr;
    const Value* found = nullptr;
    for (const auto& [name, value] : *members_) {
        if (name != key) continue;
        // The scan goes on past a match, so a repeated key is refused instead of one value
        // silently winning.
        if (found != nullptr) {
            fail(Error(fmt::format("duplicate field `{}` in {}", key, record_)));
            return nullptr;
        }
        found = &value;
    }
    return found;
}

const Value* ObjectReader::required(std::string_view key) {
    const auto* value = member(key);
    if (value == nullptr && !failed()) fail(Error(fmt::format("missing field `{}` in {}", key, record_)));
    return value;
}

std::string ObjectReader::string(std::string_view key) {
    const auto* value = required(key);
    if (value == nullptr) return {};
    if (!value->is_string()) {
        fail_type(key, "a string");
        return {};
    }
    return value->get<std::string>();
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
    const auto* value = member(key);
    // An explicit null counts as absent here, whereas `string` rejects it as a wrong type.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
        fail_type(key, "a string");
        return std::nullopt;
    }
    return value->get<std::string>();
}

bool ObjectReader::boolean(std::string_view key) {
    const auto* value = required(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) {
        fail_type(key, "true or false");
        return false;
    }
    return value->get<bool>();
}

bool ObjectReader::boolean_or(std::string_view key, bool absent) {
    const auto* value = member(key);
    // `absent` stands in only for a missing key: after a failure the result is false, and a null
    // value is a type error.
    if (value == nullptr) return failed() ? false : absent;
    if (!value->is_boolean()) {
        fail_type(key, "true or false");
        return false;
    }
    return value->get<bool>();
}

double ObjectReader::number(std::string_view key) {
    const auto* value = required(key);
    if (value == nullptr) return 0.0;
    if (!value->is_number()) {
        fail_type(key, "a number");
        return 0.0;
    }
    // Integers pass the check too; one beyond 2^53 may be rounded.
    return value->get<double>();
}

std::optional<double> ObjectReader::optional_number(std::string_view key) {
    const auto* value = member(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_number()) {
        fail_type(key, "a number");
        return std::nullopt;
    }
    return value->get<double>();
}

void ObjectReader::fail(Error error) {
    // Keeps the first error, the one nearest the cause.
    if (!failure_) failure_ = std::move(error);
}

void ObjectReader::fail_type(std::string_view key, std::string_view expected) {
    fail(Error(fmt::format("invalid value of `{}` in {}: expected {}", key, record_, expected)));
}

Status ObjectReader::finish() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
}

// A signed `min` and an unsigned `max` cover both 64-bit ranges.
std::string ObjectReader::integer_range_text(std::int64_t min, std::uint64_t max) {
    return fmt::format("a whole number from {} to {}", min, max);
}

}  // namespace corvane::json

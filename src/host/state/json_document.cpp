/*
 * Parses JSON text into a document, writes documents back as text, and reads typed fields out of
 * an object. Parser events go to a builder that fills the tree in place and keeps repeated keys,
 * which the reader then reports as duplicates. The reader remembers its first failure and hands
 * out placeholder values from then on, so a caller can read all its fields in a row but must check
 * finish() before using them.
 */
#include "state/json_document.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::host::json {

namespace {

// Deeper nesting is refused: no record of the host nests more than four levels, and the DOM's
// copies (when an object's member vector grows) recurse once per level.
constexpr std::size_t kMaxDepth = 128;

// Builds the DOM of one JSON text. Members go straight into the object's vector, so a repeated
// key is kept as a second member instead of replacing the first.
class DocumentBuilder final : public nlohmann::json_sax<Value> {
public:
    Value root;
    std::string error;

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool value) override { return put(Value(value)); }
    bool number_integer(number_integer_t value) override { return put(Value(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Value(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Value(value)); }
    bool string(string_t& value) override { return put(Value(std::move(value))); }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

    // The parser's size argument is ignored; containers grow as their values arrive.
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The key waits in key_ until its value arrives, and add() then moves it into the member. For
    // a nested container that happens when it opens, so inner keys can reuse the field.
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The message without the library's "[json.exception.parse_error.101] " label.
        std::string_view message = e.what();
        if (message.starts_with("[json.exception.")) {
            if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
        }
        return refuse(std::string(message));
    }

private:
    // The containers being filled, innermost last. A pointer stays valid while its container is
    // open: only the innermost container grows.
    std::vector<Value*> open_;
    std::string key_;

    // Returning false makes the parser stop, and the text kept here becomes parse_document's
    // error.
    bool refuse(std::string text) {
        error = std::move(text);
        return false;
    }

    // Stores the value at its final place, as the root or inside the innermost open container, and
    // returns a pointer to it there.
    Value* add(Value value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Value& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // Appending through the vector base skips the search for an equal key, so {"a":1,"a":2}
        // keeps two members.
        auto& members = static_cast<std::vector<Value::object_t::value_type>&>(
            *parent.get_ptr<Value::object_t*>());
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }

    bool put(Value value) {
        add(std::move(value));
        return true;
    }

    bool open(Value container) {
        // Checked before adding: with 128 containers open the next one is refused, so 128 levels
        // pass and the 129th fails.
        if (open_.size() >= kMaxDepth) return refuse("nested deeper than 128 levels");
        // The pointer kept is to the stored container, not to the parameter, which has been moved
        // from.
        open_.push_back(add(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }
};

// Invalid UTF-8 in a string is written as the replacement character; the library's default handler
// would throw instead. A negative indent puts everything on one line.
std::string dump(const Value& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<Value> parse_document(std::string_view text) {
    DocumentBuilder builder;
    // The last argument makes the parse strict: anything but white space after the first value is
    // an error.
    const bool parsed = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, true);
    if (!parsed) return fail(builder.error.empty() ? std::string("not a JSON text") : builder.error);
    return std::move(builder.root);
}

std::string compact_text(const Value& value) { return dump(value, -1); }

std::string pretty_text(const Value& value) { return dump(value, 2); }

// members_ is set only for an object. For any other value the failure recorded here makes member()
// return before it would walk them.
ObjectReader::ObjectReader(const Value& value, std::string_view record) : record_(record) {
    if (!value.is_object()) {
        fail(Error(fmt::format("invalid type: expected {}", record)));
        return;
    }
    members_ = value.get_ptr<const Value::object_t*>();
}

// Null means either absent or failed, so callers that treat the two differently also ask failed().
// The loop goes on after a match, since only a full pass can show that the key is not repeated.
const Value* ObjectReader::member(std::string_view key) {
    if (failed()) return nullptr;
    const Value* found = nullptr;
    for (const auto& [name, value] : *members_) {
        if (name != key) continue;
        if (found != nullptr) {
            fail(Error(fmt::format("duplicate field `{}` in {}", key, record_)));
            return nullptr;
        }
        found = &value;
    }
    return found;
}

// The missing field is reported only if nothing failed before; a null value counts as present and
// is left to the caller's type check.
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

// An absent field and an explicit null both give no value without a failure; any other type than a
// string fails.
std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
    const auto* value = member(key);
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

// Only an absent field gives the default. An explicit null is not a boolean and fails, unlike in
// the optional readers.
bool ObjectReader::boolean_or(std::string_view key, bool absent) {
    const auto* value = member(key);
    if (value == nullptr) return failed() ? false : absent;
    if (!value->is_boolean()) {
        fail_type(key, "true or false");
        return false;
    }
    return value->get<bool>();
}

// Whole numbers are accepted too and converted, so 3 reads as 3.0.
double ObjectReader::number(std::string_view key) {
    const auto* value = required(key);
    if (value == nullptr) return 0.0;
    if (!value->is_number()) {
        fail_type(key, "a number");
        return 0.0;
    }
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

// The first failure wins, so finish() names the earliest problem and not one that followed from
// it.
void ObjectReader::fail(Error error) {
    if (!failure_) failure_ = std::move(error);
}

void ObjectReader::fail_type(std::string_view key, std::string_view expected) {
    fail(Error(fmt::format("invalid value of `{}` in {}: expected {}", key, record_, expected)));
}

Status ObjectReader::finish() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
}

// A signed minimum and an unsigned maximum let one function name the bounds of signed and unsigned
// 64-bit types alike. For -128 and 127 it gives "a whole number from -128 to 127".
std::string ObjectReader::integer_range_text(std::int64_t min, std::uint64_t max) {
    return fmt::format("a whole number from {} to {}", min, max);
}

}  // namespace corvane::host::json

#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvane/base/error.hpp"
#include "corvane/base/json_reader.hpp"

// The JSON records of files and local pipes (the host's state files and control pipe records,
// the client's saved hosts): read and written with their members by name.
//
// Readers take members in any order and skip members they do not know, but refuse a member of
// their record given twice. A value read by `read_document` keeps every member in the order
// written, repeats included, so the record reader can name the member that was given twice.
namespace corvane::json {

// One JSON text read by the rules of `read_json` with repeats kept, nested at most 128 levels
// deep.
Result<Value> parse_document(std::string_view text);

// Compact text (no white space) and the two-space indented text of the state files, with no
// line end after the last bracket. Strings that are not UTF-8 are written with U+FFFD in place
// of each bad sequence, so writing never fails.
std::string compact_text(const Value& value);
std::string pretty_text(const Value& value);

// Reads the members of one object by name. Each read gives the member's value, or a neutral
// value once something failed; the first failure is kept and `finish` reports it, so a record
// is read as one initialiser followed by one check.
class ObjectReader {
public:
    // `record` names the record in error texts; it must outlive the reader.
    ObjectReader(const Value& value, std::string_view record);

    // The member's value, or null when it is absent (or the reader has failed); a member given
    // twice is a failure.
    const Value* member(std::string_view key);

    std::string string(std::string_view key);
    // Absent or null: none.
    std::optional<std::string> optional_string(std::string_view key);
    bool boolean(std::string_view key);
    // Absent: the default; null is refused.
    bool boolean_or(std::string_view key, bool absent);
    double number(std::string_view key);
    // Absent or null: none.
    std::optional<double> optional_number(std::string_view key);

    template <class Int>
    Int integer(std::string_view key) {
        const auto* value = required(key);
        return value == nullptr ? Int{} : integer_value<Int>(key, *value).value_or(Int{});
    }

    // Absent or null: none.
    template <class Int>
    std::optional<Int> optional_integer(std::string_view key) {
        const auto* value = member(key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        return integer_value<Int>(key, *value);
    }

    // Absent: the default; null is refused.
    template <class Int>
    Int integer_or(std::string_view key, Int absent) {
        const auto* value = member(key);
        if (value == nullptr) return failed() ? Int{} : absent;
        return integer_value<Int>(key, *value).value_or(Int{});
    }

    // Keeps the failure unless an earlier one is already kept.
    void fail(Error error);
    void fail_type(std::string_view key, std::string_view expected);
    bool failed() const { return failure_.has_value(); }
    Status finish() const;

private:
    const Value* required(std::string_view key);

    // Only JSON integers (no fraction, no exponent) within the type's range.
    template <class Int>
    std::optional<Int> integer_value(std::string_view key, const Value& value) {
        static_assert(std::is_integral_v<Int>);
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                return static_cast<Int>(number);
            }
        } else if (value.is_number_integer() && std::is_signed_v<Int>) {
            const auto number = value.get<std::int64_t>();
            if (number >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return static_cast<Int>(number);
        }
        fail_type(key, integer_range_text(static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                                          static_cast<std::uint64_t>(std::numeric_limits<Int>::max())));
        return std::nullopt;
    }

    static std::string integer_range_text(std::int64_t min, std::uint64_t max);

    const Value::object_t* members_ = nullptr;
    std::string_view record_;
    std::optional<Error> failure_;
};

}  // namespace corvane::json

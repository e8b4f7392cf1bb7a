/*
 * Converts a Corner to compact JSON and back. Parsing goes through a record shape whose field
 * positions select the member to fill, and the first error ends it without a result.
 */
#include "corvane/client/corner.hpp"

#include <array>

#include "data/json_record.hpp"

namespace corvane::client {

namespace {

// The order matters: parse_corner's switch goes by position here, so 0 is "monitor" and 2, the
// default case, is "bottom".
constexpr std::array<std::string_view, 3> kCornerFields{"monitor", "right", "bottom"};
const json_record::RecordShape kCornerShape{.name = "struct Corner", .fields = kCornerFields, .required = 3};

template <class T>
Status keep(Result<T> read, T& target) {
    // The target is left untouched on an error, which is passed on to the record reader.
    if (!read) return std::unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
}

}  // namespace

Result<Corner> parse_corner(std::string_view text) {
    auto document = json_record::parse_text(text);
    if (!document) return std::unexpected(std::move(document.error()));
    Corner corner;
    auto read = json_record::read_record(*document, kCornerShape, [&](std::size_t field, const json_record::Value& member) -> Status {
        switch (field) {
            case 0: return keep(json_record::read_string(member), corner.monitor);
            case 1: return keep(json_record::read_bool(member), corner.right);
            default: return keep(json_record::read_bool(member), corner.bottom);
        }
    });
    // A partly filled corner is discarded here, so callers get either a complete one or an error.
    if (!read) return std::unexpected(std::move(read.error()));
    return corner;
}

std::string corner_to_json(const Corner& corner) {
    json_record::Value value = json_record::Value::object();
    value["monitor"] = corner.monitor;
    value["right"] = corner.right;
    value["bottom"] = corner.bottom;
    return json_record::compact_text(value);
}

}  // namespace corvane::client

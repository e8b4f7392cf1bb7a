/*
 * Converts signals between typed structs and JSON. Writing goes through signal_to_value, which
 * makes an object with its tag under "k"; reading accepts that object or an array whose first
 * element is the tag. On the way in, parse_json_text reads the text, signal_from_value finds the
 * tag, read_variant picks the struct, and FieldReader fills it through the read overload for each
 * field's type. A failure at any of these steps yields nullopt, so a half-filled struct is not
 * handed out.
 */
#include "corvane/link/signal.hpp"

#include <limits>

#include "corvane/base/json_reader.hpp"

namespace corvane::link {
namespace {

using nlohmann::json;

// Reads one field's value; false when the value does not have the field's type.
bool read(const json& value, std::uint64_t& out) {
    // Floats and negative numbers match neither branch, so 1.0 and -1 are refused.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    // Values built in memory hold non-negative numbers as signed integers.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

bool read(const json& value, std::uint32_t& out) {
    std::uint64_t wide;
    // wide is set whenever the first test passes, and the range test keeps 4294967296 from being
    // cut to 0.
    if (!read(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool read(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read(const json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

// "pair": null reads as absent.
bool read(const json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    // emplace returns the new string, which selects the string overload. On a wrong type the
    // optional is left holding an empty string, and read_variant then drops the whole struct.
    return read(value, out.emplace());
}

bool read(const json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    out.clear();
    for (const auto& item : value) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// A field of a variant: its key, where it lives, and whether it may be left out (then it keeps
// its default: "pair" absent, "resume" false).
template <class T>
struct Field {
    const char* key;
    T* target;
    bool optional = false;
};

// Reads the fields from an object by key or from the array elements after the tag, in order.
// `fields` holds one Field per field in declaration order.
class FieldReader {
public:
    FieldReader(const json& value) : value_(value) {}

    template <class... T>
    bool read_all(Field<T>... fields) {
        if (value_.is_array()) {
            // The array must hold the tag and all the fields, optional ones included: a hello has
            // 9 elements, with null for an absent pair and false for no resume. Longer arrays are
            // refused too.
            if (value_.size() != 1 + sizeof...(T)) return false;
            std::size_t index = 1;
            // The fold over && runs left to right and stops at the first failure, so index follows
            // the order of the arguments. Reordering the Field list in read_variant therefore
            // changes the array form but not the object form.
            return (read(value_[index++], *fields.target) && ...);
        }
        return (read_member(fields) && ...);
    }

private:
    template <class T>
    bool read_member(const Field<T>& field) {
        const auto member = value_.find(field.key);
        // Only a missing key falls back to the default; a present value must have the right type,
        // so "resume": null fails. Keys that no Field names are ignored.
        if (member == value_.end()) return field.optional;
        return read(*member, *field.target);
    }

    const json& value_;
};

std::optional<Signal> read_variant(std::string_view tag, const json& value) {
    FieldReader reader(value);
    if (tag == "hello") {
        Hello h;
        if (!reader.read_all(Field<std::uint32_t>{"v", &h.v}, Field<std::string>{"id", &h.id},
                             Field<std::string>{"name", &h.name}, Field<std::string>{"nonce", &h.nonce},
                             Field<std::uint64_t>{"ts", &h.ts}, Field<std::optional<std::string>>{"pair", &h.pair, true},
                             Field<bool>{"resume", &h.resume, true}, Field<std::string>{"sig", &h.sig})) {
            return std::nullopt;
        }
        return h;
    }
    if (tag == "welcome") {
        Welcome w;
        if (!reader.read_all(Field<std::uint32_t>{"v", &w.v}, Field<std::string>{"id", &w.id},
                             Field<std::string>{"name", &w.name}, Field<std::string>{"nonce", &w.nonce},
                             Field<std::string>{"sig", &w.sig})) {
            return std::nullopt;
        }
        return w;
    }
    if (tag == "reject") {
        Reject r;
        if (!reader.read_all(Field<std::string>{"reason", &r.reason}, Field<std::string>{"nonce", &r.nonce},
                             Field<std::string>{"sig", &r.sig})) {
            return std::nullopt;
        }
        return r;
    }
    if (tag == "cands") {
        Cands c;
        if (!reader.read_all(Field<std::uint64_t>{"round", &c.round}, Field<std::vector<std::string>>{"list", &c.list},
                             Field<std::string>{"mac", &c.mac})) {
            return std::nullopt;
        }
        return c;
    }
    return std::nullopt;
}

// Finds the tag in either form, or gives null for a scalar, an empty array or an object without
// "k". The pointer borrows from value and must not outlive it.
const json* tag_of(const json& value) {
    if (value.is_object()) {
        const auto tag = value.find("k");
        return tag == value.end() ? nullptr : &*tag;
    }
    if (value.is_array() && !value.empty()) return &value.front();
    return nullptr;
}

}  // namespace

nlohmann::json signal_to_value(const Signal& signal) {
    struct Writer {
        json operator()(const Hello& h) const {
            json out = {{"k", "hello"}, {"v", h.v},         {"id", h.id},   {"name", h.name},
                        {"nonce", h.nonce}, {"ts", h.ts}, {"sig", h.sig}};
            // Both are left out when unset, which read_variant accepts because it marks these two
            // fields optional.
            if (h.pair) out["pair"] = *h.pair;
            if (h.resume) out["resume"] = true;
            return out;
        }
        json operator()(const Welcome& w) const {
            return {{"k", "welcome"}, {"v", w.v}, {"id", w.id}, {"name", w.name}, {"nonce", w.nonce}, {"sig", w.sig}};
        }
        json operator()(const Reject& r) const {
            return {{"k", "reject"}, {"reason", r.reason}, {"nonce", r.nonce}, {"sig", r.sig}};
        }
        json operator()(const Cands& c) const {
            return {{"k", "cands"}, {"round", c.round}, {"list", c.list}, {"mac", c.mac}};
        }
    };
    return std::visit(Writer{}, signal);
}

std::optional<Signal> signal_from_value(const nlohmann::json& value) {
    const json* tag = tag_of(value);
    // get_ref throws on a value of another type, so the string test has to come first.
    if (!tag || !tag->is_string()) return std::nullopt;
    return read_variant(tag->get_ref<const std::string&>(), value);
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    auto value = corvane::json::read_json(text, {128, corvane::json::RepeatedKeys::Refuse});
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<Signal> signal_from_text(std::string_view text) {
    const auto value = parse_json_text(text);
    if (!value) return std::nullopt;
    return signal_from_value(*value);
}

}  // namespace corvane::link

#include "corvane/base/json_reader.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::json {

namespace {

enum class Repeats : std::uint8_t { Refuse, LastWins, Keep };

// The library's description of a fault without its "[json.exception.parse_error.101] " label.
std::string library_fault(const nlohmann::detail::exception& fault) {
    std::string_view message = fault.what();
    if (message.starts_with("[json.exception.")) {
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

// A fault at a byte of the text, described as the library describes its own.
std::string syntax_fault(std::string_view text, std::size_t at, std::string_view what) {
    const auto before = text.substr(0, at);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? at + 1 : at - line_start;
    return fmt::format("parse error at line {}, column {}: syntax error while parsing value - {}", line, column,
                       what);
}

// Builds the value of one JSON text from the library's events, refusing deep nesting and
// applying the rule for repeated keys as each member arrives.
template <class Dom>
class Builder final : public nlohmann::json_sax<Dom> {
public:
    using Base = nlohmann::json_sax<Dom>;

    Builder(std::size_t max_depth, Repeats repeats) : max_depth_(max_depth), repeats_(repeats) {}

    Dom root;
    std::string error;
    RefusalKind refusal = RefusalKind::Malformed;

    bool null() override { return put(Dom(nullptr)); }
    bool boolean(bool value) override { return put(Dom(value)); }
    bool number_integer(typename Base::number_integer_t value) override { return put(Dom(value)); }
    bool number_unsigned(typename Base::number_unsigned_t value) override { return put(Dom(value)); }
    bool number_float(typename Base::number_float_t value, const typename Base::string_t&) override {
        return put(Dom(value));
    }
    bool string(typename Base::string_t& value) override { return put(Dom(std::move(value))); }
    bool binary(typename Base::binary_t&) override {
        return refuse(RefusalKind::Malformed, "binary values are not JSON");
    }

    bool start_object(std::size_t) override { return open(Dom::object()); }
    bool start_array(std::size_t) override { return open(Dom::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(typename Base::string_t& value) override {
        if (repeats_ == Repeats::Refuse && open_.back()->contains(value)) {
            return refuse(RefusalKind::RepeatedKey, fmt::format("the key `{}` is given twice", value));
        }
        key_ = std::move(value);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& fault) override {
        // A fault once the top-level value is whole can only be something after it.
        return refuse(open_.empty() && complete_ ? RefusalKind::TextAfterValue : RefusalKind::Malformed,
                      library_fault(fault));
    }

private:
    // The containers being filled, innermost last. A pointer stays valid while its container is
    // open: only the innermost container grows.
    std::vector<Dom*> open_;
    std::string key_;
    std::size_t max_depth_;
    Repeats repeats_;
    bool complete_ = false;

    bool refuse(RefusalKind kind, std::string text) {
        refusal = kind;
        error = std::move(text);
        return false;
    }

    Dom* add(Dom value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Dom& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        if constexpr (std::is_same_v<Dom, Value>) {
            if (repeats_ == Repeats::Keep) {
                // Straight into the member list, so that a repeat stands beside the first.
                auto& members = static_cast<std::vector<typename Value::object_t::value_type>&>(
                    *parent.template get_ptr<typename Value::object_t*>());
                members.emplace_back(std::move(key_), std::move(value));
                return &members.back().second;
            }
        }
        Dom& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool put(Dom value) {
        add(std::move(value));
        complete_ = open_.empty();
        return true;
    }

    bool open(Dom container) {
        if (open_.size() >= max_depth_) {
            return refuse(RefusalKind::TooDeep, fmt::format("nested deeper than {} levels", max_depth_));
        }
        open_.push_back(add(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        complete_ = open_.empty();
        return true;
    }
};

template <class Dom>
std::expected<Dom, Refusal> read(std::string_view text, std::size_t max_depth, Repeats repeats) {
    const auto refused = [](RefusalKind kind, std::string message) {
        return std::unexpected(Refusal{kind, Error(std::move(message))});
    };
    // The library would skip a byte order mark; JSON text from outside has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return refused(RefusalKind::Malformed, syntax_fault(text, 0, "unexpected byte order mark"));
    }
    Builder<Dom> builder(max_depth, repeats);
    const bool parsed = Dom::sax_parse(text.begin(), text.end(), &builder, Dom::input_format_t::json, true);
    if (!parsed) {
        return refused(builder.refusal, builder.error.empty() ? std::string("not a JSON text") : std::move(builder.error));
    }
    // The library takes a NUL byte outside a string for the end of the text. Inside the value that
    // is a fault already, so a NUL in a text that was read stands after the value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return refused(RefusalKind::TextAfterValue, syntax_fault(text, nul, "unexpected NUL byte; expected end of input"));
    }
    return std::move(builder.root);
}

template <class Dom>
Result<Dom> without_kind(std::expected<Dom, Refusal> read) {
    if (!read) return std::unexpected(std::move(read.error().error));
    return std::move(*read);
}

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, const ReadRules& rules) {
    const auto repeats = rules.repeated_keys == RepeatedKeys::Refuse ? Repeats::Refuse : Repeats::LastWins;
    return without_kind(read<nlohmann::json>(text, rules.max_depth, repeats));
}

Result<Value> read_document(std::string_view text, std::size_t max_depth) {
    return without_kind(read_document_or_refusal(text, max_depth));
}

std::expected<Value, Refusal> read_document_or_refusal(std::string_view text, std::size_t max_depth) {
    return read<Value>(text, max_depth, Repeats::Keep);
}

bool repeats_a_key(const Value& value) {
    // Iterative, so that a deep value cannot exhaust the stack.
    std::vector<const Value*> pending{&value};
    while (!pending.empty()) {
        const Value& next = *pending.back();
        pending.pop_back();
        if (next.is_object()) {
            std::vector<std::string_view> keys;
            keys.reserve(next.size());
            for (const auto& [key, member] : *next.get_ptr<const Value::object_t*>()) {
                keys.emplace_back(key);
                pending.push_back(&member);
            }
            std::ranges::sort(keys);
            if (std::ranges::adjacent_find(keys) != keys.end()) return true;
        } else if (next.is_array()) {
            for (const auto& item : next) pending.push_back(&item);
        }
    }
    return false;
}

}  // namespace corvane::json

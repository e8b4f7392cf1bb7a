#include "corvane/link/service_frame.hpp"

#include <algorithm>
#include <vector>


namespace corvane::link {
namespace {

using nlohmann::json;

// Frames nest at most this many arrays and objects; deeper text is refused before it can cost
// memory or time.
constexpr std::size_t kMaxDepth = 127;

// Builds the DOM of one JSON text while refusing deep nesting and keeping the keys of the
// top-level object in order of appearance, so that repeated keys can be told apart (the DOM
// itself keeps only the last of them).
class FrameReader : public nlohmann::json_sax<json> {
public:
    json root;
    std::vector<std::string> top_keys;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(std::move(value))); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& value) override {
        if (stack_.size() == 1) top_keys.push_back(value);
        pending_key_ = std::move(value);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail_with(e.what());
    }

private:
    std::vector<json*> stack_;
    std::string pending_key_;

    bool fail_with(std::string text) {
        error = std::move(text);
        return false;
    }

    json* put(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }

    bool open(json container) {
        if (stack_.size() >= kMaxDepth) return fail_with("nested deeper than 127 levels");
        stack_.push_back(put(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }
};

enum class Tag { Joined, Join, Leave, Msg };

std::optional<Tag> tag_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& word = value.get_ref<const std::string&>();
    if (word == "joined") return Tag::Joined;
    if (word == "join") return Tag::Join;
    if (word == "leave") return Tag::Leave;
    if (word == "msg") return Tag::Msg;
    return std::nullopt;
}

Result<std::string> text_field(const json& value, std::string_view name) {
    if (!value.is_string()) return fail("\"{}\" is not a string", name);
    return value.get<std::string>();
}

Result<std::optional<std::string>> optional_peer(const json& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto peer = text_field(value, "peer");
    if (!peer) return std::unexpected(peer.error());
    return std::optional<std::string>(std::move(*peer));
}

// Builds the variant from its fields in table order: "peer" and "seen", "peer", or "peer" and
// "data"; an absent optional field is passed as nullptr.
Result<FromService> build(Tag tag, const json* peer, const json* second) {
    switch (tag) {
        case Tag::Joined:
        case Tag::Join: {
            if (!peer) return fail("missing field \"peer\"");
            auto peer_text = text_field(*peer, "peer");
            if (!peer_text) return std::unexpected(peer_text.error());
            std::string seen;
            if (second) {
                auto seen_text = text_field(*second, "seen");
                if (!seen_text) return std::unexpected(seen_text.error());
                seen = std::move(*seen_text);
            }
            if (tag == Tag::Joined) return Joined{std::move(*peer_text), std::move(seen)};
            return Join{std::move(*peer_text), std::move(seen)};
        }
        case Tag::Leave: {
            if (!peer) return fail("missing field \"peer\"");
            auto peer_text = text_field(*peer, "peer");
            if (!peer_text) return std::unexpected(peer_text.error());
            return Leave{std::move(*peer_text)};
        }
        case Tag::Msg: {
            if (!second) return fail("missing field \"data\"");
            std::optional<std::string> peer_text;
            if (peer) {
                auto read = optional_peer(*peer);
                if (!read) return std::unexpected(read.error());
                peer_text = std::move(*read);
            }
            return Msg{std::move(peer_text), *second};
        }
    }
    return fail("unknown frame");
}

std::string_view second_field_name(Tag tag) {
    switch (tag) {
        case Tag::Joined:
        case Tag::Join: return "seen";
        case Tag::Msg: return "data";
        case Tag::Leave: return {};
    }
    return {};
}

Result<FromService> from_object(const json& object, const std::vector<std::string>& keys) {
    if (std::count(keys.begin(), keys.end(), "t") != 1) return fail("a frame needs exactly one \"t\"");
    auto tag = tag_of(object.at("t"));
    if (!tag) return fail("unknown frame tag");
    const std::string_view second_name = second_field_name(*tag);
    for (std::string_view field : {std::string_view("peer"), second_name}) {
        if (!field.empty() && std::count(keys.begin(), keys.end(), field) > 1)
            return fail("field \"{}\" given twice", field);
    }
    auto find = [&](std::string_view name) -> const json* {
        if (name.empty()) return nullptr;
        auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    };
    return build(*tag, find("peer"), find(second_name));
}

Result<FromService> from_array(const json& array) {
    if (array.empty()) return fail("an empty array is no frame");
    auto tag = tag_of(array[0]);
    if (!tag) return fail("unknown frame tag");
    const std::size_t fields = array.size() - 1;
    switch (*tag) {
        case Tag::Joined:
        case Tag::Join:
            if (fields < 1 || fields > 2) return fail("wrong number of fields");
            return build(*tag, &array[1], fields == 2 ? &array[2] : nullptr);
        case Tag::Leave:
            if (fields != 1) return fail("wrong number of fields");
            return build(*tag, &array[1], nullptr);
        case Tag::Msg:
            if (fields != 2) return fail("wrong number of fields");
            return build(*tag, &array[1], &array[2]);
    }
    return fail("unknown frame");
}


Status read_into(FrameReader& reader, std::string_view text) {
    bool read = false;
    try {
        read = json::sax_parse(text, &reader);
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
    if (!read) return fail("{}", reader.error.empty() ? "unreadable JSON" : reader.error);
    return {};
}

}  // namespace

Result<FromService> parse_service_frame(std::string_view text) {
    FrameReader reader;
    if (auto read = read_into(reader, text); !read) return std::unexpected(read.error());
    if (reader.root.is_object()) return from_object(reader.root, reader.top_keys);
    if (reader.root.is_array()) return from_array(reader.root);
    return fail("a frame is an object or an array");
}

Result<nlohmann::json> read_frame_json(std::string_view text) {
    FrameReader reader;
    if (auto read = read_into(reader, text); !read) return std::unexpected(read.error());
    return std::move(reader.root);
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string client_msg_frame(const nlohmann::json& data) {
    return compact_json(json{{"data", data}, {"t", "msg"}});
}

std::string host_msg_text(const PeerId& peer, const nlohmann::json& data) {
    return compact_json(json{{"data", data}, {"peer", hex_encode(peer)}, {"t", "msg"}});
}

void host_msg_frame(Sender<std::string>& queue, const PeerId& peer, const Signal& signal) {
    queue.try_send(host_msg_text(peer, signal_to_value(signal)));
}

std::string kick_frame(const PeerId& peer) {
    return compact_json(json{{"peer", hex_encode(peer)}, {"t", "kick"}});
}

std::string admit_frame(const PeerId& peer) {
    return compact_json(json{{"peer", hex_encode(peer)}, {"t", "admit"}});
}

}  // namespace corvane::link

#include "corvane/link/service_frame.hpp"

#include "corvane/base/json_reader.hpp"

namespace corvane::link {
namespace {

using nlohmann::json;
// A frame as read: every member kept as written, so that repeats can be told apart.
using Document = corvane::json::Value;

// Frames nest at most this many arrays and objects; deeper text is refused before it can cost
// memory or time.
constexpr std::size_t kMaxDepth = 127;

enum class Tag { Joined, Join, Leave, Msg };

std::optional<Tag> tag_of(const Document& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& word = value.get_ref<const std::string&>();
    if (word == "joined") return Tag::Joined;
    if (word == "join") return Tag::Join;
    if (word == "leave") return Tag::Leave;
    if (word == "msg") return Tag::Msg;
    return std::nullopt;
}

Result<std::string> text_field(const Document& value, std::string_view name) {
    if (!value.is_string()) return fail("\"{}\" is not a string", name);
    return value.get<std::string>();
}

Result<std::optional<std::string>> optional_peer(const Document& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto peer = text_field(value, "peer");
    if (!peer) return std::unexpected(peer.error());
    return std::optional<std::string>(std::move(*peer));
}

// A message's "data" as the signal readers take it. A key given twice anywhere in it makes it no
// message at all (two readers could see two different messages in it); such a value is kept as
// a discarded value, which no reader takes for a Signal.
json data_value(const Document& data) {
    if (corvane::json::repeats_a_key(data)) return json(json::value_t::discarded);
    return json(data);
}

// Builds the variant from its fields in table order: "peer" and "seen", "peer", or "peer" and
// "data"; an absent optional field is passed as nullptr.
Result<FromService> build(Tag tag, const Document* peer, const Document* second) {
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
            return Msg{std::move(peer_text), data_value(*second)};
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

// How often the object holds a member of that key, and the first such member.
struct Members {
    std::size_t count = 0;
    const Document* first = nullptr;
};

Members members_named(const Document& object, std::string_view key) {
    Members found;
    for (const auto& [name, value] : *object.get_ptr<const Document::object_t*>()) {
        if (name != key) continue;
        if (found.count++ == 0) found.first = &value;
    }
    return found;
}

Result<FromService> from_object(const Document& object) {
    const auto t = members_named(object, "t");
    if (t.count != 1) return fail("a frame needs exactly one \"t\"");
    auto tag = tag_of(*t.first);
    if (!tag) return fail("unknown frame tag");
    const auto peer = members_named(object, "peer");
    const std::string_view second_name = second_field_name(*tag);
    const auto second = second_name.empty() ? Members{} : members_named(object, second_name);
    if (peer.count > 1) return fail("field \"peer\" given twice");
    if (second.count > 1) return fail("field \"{}\" given twice", second_name);
    return build(*tag, peer.first, second.first);
}

Result<FromService> from_array(const Document& array) {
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

}  // namespace

Result<FromService> parse_service_frame(std::string_view text) {
    auto frame = corvane::json::read_document(text, kMaxDepth);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (frame->is_object()) return from_object(*frame);
    if (frame->is_array()) return from_array(*frame);
    return fail("a frame is an object or an array");
}

Result<nlohmann::json> read_frame_json(std::string_view text) {
    // The service passes "data" on as it reads it; which of two repeated keys wins is its own
    // choice, and the devices refuse a message with a repeated key whatever it passes on.
    return corvane::json::read_json(text, {kMaxDepth, corvane::json::RepeatedKeys::LastWins});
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

/*
 * Writes a reply as one JSON object, an optional `error` beside the host's `state`, and parses
 * such text back.
 */
#include "control/control_reply.hpp"

#include "control/control_records_json.hpp"

namespace corvane::host {

std::string write_reply(const Reply& reply) {
    json::Value value = json::Value::object();
    // An error does not replace the state: both are written, and `parse_reply` fails on a reply
    // without `state`.
    if (reply.error) value["error"] = *reply.error;
    value["state"] = snapshot_to_json(reply.state);
    return json::compact_text(value);
}

Result<Reply> parse_reply(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    json::ObjectReader reader(*document, "a reply");
    Reply reply{.error = reader.optional_string("error"), .state = {}};
    const auto* state = reader.member("state");
    if (state == nullptr && !reader.failed()) reader.fail(Error("missing field `state` in a reply"));
    if (state != nullptr) {
        if (auto snapshot = snapshot_from_json(*state)) {
            reply.state = std::move(*snapshot);
        } else {
            // A bad state fails the whole reply, so even its `error` text is not handed out.
            reader.fail(std::move(snapshot.error()));
        }
    }
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return reply;
}

}  // namespace corvane::host

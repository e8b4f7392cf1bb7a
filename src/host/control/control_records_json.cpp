/*
 * Turns the control pipe's records into JSON values and reads them back. Each writer fills an
 * object and leaves out optional members that hold nothing; the matching reader draws its members
 * through a `json::ObjectReader`, which holds a failure until the record is built, and `finished`
 * then gives either the record or the error. Nested records take the same path: a snapshot reads
 * its session, which reads its stream, and an inner failure is handed to the outer reader. A
 * member added to a writer needs its counterpart in the reader here.
 */
#include "control/control_records_json.hpp"

#include "state/settings_json.hpp"

namespace corvane::host {

namespace {

// Ends each record's reader: the members have been asked for by now, so a failure in one of them
// surfaces here. After a failure the record may hold placeholder values, which is why it is handed
// out only when `finish` succeeds.
template <class T>
Result<T> finished(const json::ObjectReader& reader, T record) {
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return record;
}

// A required member holding a list, each element read with `read`.
template <class T, class Read>
std::vector<T> list(json::ObjectReader& reader, std::string_view key, bool required, Read read) {
    const auto* value = reader.member(key);
    if (value == nullptr) {
        // The missing field is reported only when the reader has no failure yet, so that it does
        // not cover or follow an earlier error.
        if (required && !reader.failed()) reader.fail(Error(fmt::format("missing field `{}` in the host's state", key)));
        return {};
    }
    // Null counts as a wrong type here, unlike in `optional_record`, which takes it as none.
    if (!value->is_array()) {
        reader.fail_type(key, "a list");
        return {};
    }
    std::vector<T> items;
    items.reserve(value->size());
    for (const auto& element : *value) {
        auto item = read(element);
        // One bad element spoils the whole list: with a good first device and a bad second one,
        // the first is dropped too. The empty list returned goes no further, since the reader's
        // failure makes `finished` withhold the record.
        if (!item) {
            reader.fail(std::move(item.error()));
            return {};
        }
        items.push_back(std::move(*item));
    }
    return items;
}

// Gives a plain string the `Result` shape that `list` expects of its `read`; the type is checked
// first so that a wrong one comes back as an error and does not reach `get`.
Result<std::string> string_from_json(const json::Value& value) {
    if (!value.is_string()) return fail("invalid type: expected a string in the log lines");
    return value.get<std::string>();
}

}  // namespace

// `paired_at` and `not_saved` are left out when they hold nothing, never written as null;
// `device_from_json` reads both as optional.
json::Value device_to_json(const Device& device) {
    json::Value value = json::Value::object();
    value["device_id"] = device.device_id;
    value["name"] = device.name;
    if (device.paired_at) value["paired_at"] = *device.paired_at;
    if (device.not_saved) value["not_saved"] = *device.not_saved;
    return value;
}

// `seconds_left` is the time left when the snapshot was built, not a deadline, so the receiving
// side needs no clock in common with the host.
json::Value request_to_json(const Request& request) {
    json::Value value = json::Value::object();
    value["device_id"] = request.device_id;
    value["name"] = request.name;
    value["code"] = request.code;
    value["seconds_left"] = request.seconds_left;
    return value;
}

// All members are written unconditionally, as `stream_info_from_json` reads none of them as
// optional.
json::Value stream_info_to_json(const StreamInfo& stream) {
    json::Value value = json::Value::object();
    value["width"] = stream.width;
    value["height"] = stream.height;
    value["source"] = stream.source;
    value["display"] = stream.display;
    value["bitrate"] = stream.bitrate;
    value["fps"] = stream.fps;
    value["kbps"] = stream.kbps;
    return value;
}

// The client's three figures are left out one by one, so that the receiving side can tell a figure
// that is not there from a zero.
json::Value session_info_to_json(const SessionInfo& session) {
    json::Value value = json::Value::object();
    value["client_name"] = session.client_name;
    value["path"] = session.path;
    value["paused"] = session.paused;
    if (session.stream) value["stream"] = stream_info_to_json(*session.stream);
    value["rtt_ms"] = session.rtt_ms;
    if (session.client_fps) value["client_fps"] = *session.client_fps;
    if (session.client_decode_ms) value["client_decode_ms"] = *session.client_decode_ms;
    if (session.client_frame_age_ms) value["client_frame_age_ms"] = *session.client_frame_age_ms;
    return value;
}

json::Value snapshot_to_json(const Snapshot& snapshot) {
    json::Value value = json::Value::object();
    value["host_name"] = snapshot.host_name;
    value["device_id"] = snapshot.device_id;
    value["service_url"] = snapshot.service_url;
    value["as_service"] = snapshot.as_service;
    // An empty `program` stands for none and is left out; `snapshot_from_json` then keeps its own
    // empty string, so the value survives the round trip.
    if (!snapshot.program.empty()) value["program"] = snapshot.program;
    value["service_connected"] = snapshot.service_connected;
    if (snapshot.service_error) value["service_error"] = *snapshot.service_error;
    value["sessions"] = snapshot.sessions;
    value["pairing_open"] = snapshot.pairing_open;
    value["source"] = snapshot.source;
    value["input"] = snapshot.input;
    if (snapshot.session) value["session"] = session_info_to_json(*snapshot.session);
    // Written even when empty, because `snapshot_from_json` reads `paired` as required and fails
    // on a state without it.
    json::Value paired = json::Value::array();
    for (const auto& device : snapshot.paired) paired.push_back(device_to_json(device));
    value["paired"] = std::move(paired);
    value["may_manage"] = snapshot.may_manage;
    if (snapshot.pairing_link) value["pairing_link"] = *snapshot.pairing_link;
    if (snapshot.request) value["request"] = request_to_json(*snapshot.request);
    // An absent `log` reads back as an empty list, so the receiving side cannot tell an empty log
    // from one withheld because the caller may not manage the host.
    if (!snapshot.log.empty()) value["log"] = snapshot.log;
    value["settings"] = settings_to_json(snapshot.settings);
    // Read back with a default of false, so a state without this member still parses.
    value["can_cover"] = snapshot.can_cover;
    if (snapshot.privacy_problem) value["privacy_problem"] = *snapshot.privacy_problem;
    if (snapshot.paired_problem) value["paired_problem"] = *snapshot.paired_problem;
    return value;
}

Result<Device> device_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "a paired device");
    Device device{
        .device_id = reader.string("device_id"),
        .name = reader.string("name"),
        .paired_at = reader.optional_integer<std::uint64_t>("paired_at"),
        .not_saved = reader.optional_string("not_saved"),
    };
    return finished(reader, std::move(device));
}

Result<Request> request_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "a pairing request");
    Request request{
        .device_id = reader.string("device_id"),
        .name = reader.string("name"),
        .code = reader.string("code"),
        .seconds_left = reader.integer<std::uint32_t>("seconds_left"),
    };
    return finished(reader, std::move(request));
}

Result<StreamInfo> stream_info_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "a stream");
    StreamInfo stream{
        .width = reader.integer<std::int64_t>("width"),
        .height = reader.integer<std::int64_t>("height"),
        .source = reader.string("source"),
        .display = reader.integer<std::uint32_t>("display"),
        .bitrate = reader.integer<std::int64_t>("bitrate"),
        .fps = reader.number("fps"),
        .kbps = reader.number("kbps"),
    };
    return finished(reader, std::move(stream));
}

Result<SessionInfo> session_info_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "a session");
    // `stream` may be absent or null and then gives none, but a stream that is present and
    // malformed fails the whole session, and through it the snapshot.
    SessionInfo session{
        .client_name = reader.string("client_name"),
        .path = reader.string("path"),
        .paused = reader.boolean("paused"),
        .stream = optional_record(reader, "stream", stream_info_from_json),
        .rtt_ms = reader.integer<std::uint32_t>("rtt_ms"),
        .client_fps = reader.optional_number("client_fps"),
        .client_decode_ms = reader.optional_number("client_decode_ms"),
        .client_frame_age_ms = reader.optional_number("client_frame_age_ms"),
    };
    return finished(reader, std::move(session));
}

// `program` and `settings` start empty in the initialiser and are filled afterwards, since each
// needs a check of its own that can set the reader's failure.
Result<Snapshot> snapshot_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "the host's state");
    Snapshot snapshot{
        .host_name = reader.string("host_name"),
        .device_id = reader.string("device_id"),
        .service_url = reader.string("service_url"),
        .as_service = reader.boolean("as_service"),
        .program = {},
        .service_connected = reader.boolean("service_connected"),
        .service_error = reader.optional_string("service_error"),
        .sessions = reader.integer<std::uint32_t>("sessions"),
        .pairing_open = reader.boolean("pairing_open"),
        .source = reader.string("source"),
        .input = reader.string("input"),
        .session = optional_record(reader, "session", session_info_from_json),
        .paired = list<Device>(reader, "paired", true, device_from_json),
        .may_manage = reader.boolean("may_manage"),
        .pairing_link = reader.optional_string("pairing_link"),
        .request = optional_record(reader, "request", request_from_json),
        .log = list<std::string>(reader, "log", false, string_from_json),
        .settings = {},
        .can_cover = reader.boolean_or("can_cover", false),
        .privacy_problem = reader.optional_string("privacy_problem"),
        .paired_problem = reader.optional_string("paired_problem"),
    };
    // Written only when not empty, and never as null.
    if (const auto* program = reader.member("program")) {
        if (program->is_string()) {
            snapshot.program = program->get<std::string>();
        } else {
            reader.fail_type("program", "a string");
        }
    }
    // A state without `settings` is accepted and keeps the defaults of `Settings`; one with
    // malformed settings fails as a whole, even if the rest was read.
    if (const auto* settings = reader.member("settings")) {
        if (auto read = settings_from_json(*settings)) {
            snapshot.settings = *read;
        } else {
            reader.fail(std::move(read.error()));
        }
    }
    return finished(reader, std::move(snapshot));
}

}  // namespace corvane::host

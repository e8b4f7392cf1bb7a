#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "control/control_records.hpp"
#include "control/snapshot.hpp"
#include "corvane/base/json_document.hpp"

namespace corvane::host {

json::Value device_to_json(const Device& device);
json::Value request_to_json(const Request& request);
json::Value stream_info_to_json(const StreamInfo& stream);
json::Value session_info_to_json(const SessionInfo& session);
json::Value snapshot_to_json(const Snapshot& snapshot);

Result<Device> device_from_json(const json::Value& value);
Result<Request> request_from_json(const json::Value& value);
Result<StreamInfo> stream_info_from_json(const json::Value& value);
Result<SessionInfo> session_info_from_json(const json::Value& value);
Result<Snapshot> snapshot_from_json(const json::Value& value);

// A member holding a record of its own, read with `read`: none when the member is absent or
// null; a failure of the inner record becomes the reader's failure.
template <class Read>
auto optional_record(json::ObjectReader& reader, std::string_view key, Read read)
    -> std::optional<typename std::invoke_result_t<Read, const json::Value&>::value_type> {
    const auto* value = reader.member(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto record = read(*value);
    if (!record) {
        reader.fail(std::move(record.error()));
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace corvane::host

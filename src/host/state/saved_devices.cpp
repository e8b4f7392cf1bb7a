#include "corvane/host/saved_devices.hpp"

#include "state/json_document.hpp"

namespace corvane::host {

namespace {

Result<SavedDevice> saved_device_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "a paired device");
    SavedDevice device{
        .device_id = reader.string("device_id"),
        .name = reader.string("name"),
        .paired_at = reader.optional_integer<std::uint64_t>("paired_at"),
    };
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return device;
}

json::Value saved_device_to_json(const SavedDevice& device) {
    json::Value value = json::Value::object();
    value["device_id"] = device.device_id;
    value["name"] = device.name;
    if (device.paired_at) value["paired_at"] = *device.paired_at;
    return value;
}

}  // namespace

Result<std::vector<SavedDevice>> parse_saved_devices(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!document->is_array()) return fail("invalid type: expected a list of paired devices");
    std::vector<SavedDevice> devices;
    devices.reserve(document->size());
    for (const auto& entry : *document) {
        auto device = saved_device_from_json(entry);
        if (!device) return std::unexpected(std::move(device.error()));
        devices.push_back(std::move(*device));
    }
    return devices;
}

std::string saved_devices_text(const std::vector<SavedDevice>& devices) {
    json::Value list = json::Value::array();
    for (const auto& device : devices) list.push_back(saved_device_to_json(device));
    return json::pretty_text(list);
}

}  // namespace corvane::host

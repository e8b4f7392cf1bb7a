/*
 * Works on lists of paired devices in memory: removing, looking up, and listing as pairs of id and
 * name. Devices are matched by exact id only, never by name.
 */
#include "corvane/host/saved_device.hpp"

#include <algorithm>

namespace corvane::host {

// Removes every record with the id, so duplicates go too; an unknown id changes nothing.
void remove_device_records(std::vector<SavedDevice>& devices, std::string_view device_id) {
    std::erase_if(devices, [&](const SavedDevice& device) { return device.device_id == device_id; });
}

bool lists_device(const std::vector<SavedDevice>& devices, std::string_view device_id) {
    return std::ranges::any_of(devices, [&](const SavedDevice& device) { return device.device_id == device_id; });
}

// Adds after whatever the caller's list already holds, without looking for duplicates.
void append_device_pairs(std::vector<std::pair<std::string, std::string>>& pairs,
                         const std::vector<SavedDevice>& devices) {
    for (const auto& device : devices) pairs.emplace_back(device.device_id, device.name);
}

std::vector<std::pair<std::string, std::string>> saved_device_pairs(const std::vector<SavedDevice>& devices) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(devices.size());
    append_device_pairs(pairs, devices);
    return pairs;
}

}  // namespace corvane::host

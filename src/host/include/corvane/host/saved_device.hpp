#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::host {

// One paired device as the host keeps it in paired.json.
struct SavedDevice {
    std::string device_id;  // 64 lower-case hexadecimal digits
    std::string name;
    std::optional<std::uint64_t> paired_at;  // Unix time in seconds

    friend bool operator==(const SavedDevice&, const SavedDevice&) = default;
};

// Removes every record whose device id equals the text byte for byte (case matters); the rest
// keep their order.
void remove_device_records(std::vector<SavedDevice>& devices, std::string_view device_id);
// Whether a record has that device id, byte for byte.
bool lists_device(const std::vector<SavedDevice>& devices, std::string_view device_id);

// Appends each record's device id and name, in order.
void append_device_pairs(std::vector<std::pair<std::string, std::string>>& pairs,
                         const std::vector<SavedDevice>& devices);

// Each record's device id and name, in order: the paired devices as the link host takes them.
std::vector<std::pair<std::string, std::string>> saved_device_pairs(const std::vector<SavedDevice>& devices);

}  // namespace corvane::host

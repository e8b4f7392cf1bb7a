#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A device paired with the host on this PC, as the window shows it.
namespace corvane::hosting {

struct HostDevice {
    std::string device_id{};  // as the host sent it
    std::string name{};
    std::optional<std::string> paired{};  // when it was paired, in the user's local date and time
    // The host holds it but could not save it: it stays paired only until the host ends. Why, in
    // the host's sentence that names it.
    std::optional<std::string> not_saved{};

    friend bool operator==(const HostDevice&, const HostDevice&) = default;
};

// Removes every device whose id equals the text byte for byte (case matters); the rest keep
// their order.
void remove_device_from_list(std::vector<HostDevice>& devices, std::string_view device_id);

}  // namespace corvane::hosting

/*
 * Erases matching devices in place, so an id that is not listed changes nothing.
 */
#include "corvane/hosting/host_device.hpp"

namespace corvane::hosting {

void remove_device_from_list(std::vector<HostDevice>& devices, std::string_view device_id) {
    std::erase_if(devices, [&](const HostDevice& device) { return device.device_id == device_id; });
}

}  // namespace corvane::hosting

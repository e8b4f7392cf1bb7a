#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/monitors.hpp"
#include "state/virtual_monitor.hpp"

// A display of the client's own size, made by the Virtual Display Driver: an indirect display
// driver from outside this system that the user installs. The driver reads its one monitor's
// modes from vdd_settings.xml in its install folder and adds the monitor while its device is
// enabled; the host changes the file and restarts the device with pnputil.
namespace corvane::host {

struct VirtualDisplayDriver {
    std::string instance_id;        // the display device's instance id, as pnputil prints it
    std::filesystem::path folder;   // the driver's install folder, which holds vdd_settings.xml

    friend bool operator==(const VirtualDisplayDriver&, const VirtualDisplayDriver&) = default;
};

// The driver's own names: the description pnputil lists its device under and its registry key
// (its monitor's name is kVirtualMonitorName).
inline constexpr std::string_view kVirtualDisplayDescription = "Virtual Display Driver";
inline constexpr std::string_view kVirtualDisplayKey = R"(HKLM\SOFTWARE\MikeTheTech\VirtualDisplayDriver)";
inline constexpr std::string_view kDefaultDriverFolder = R"(C:\VirtualDisplayDriver)";
inline constexpr std::string_view kDriverSettingsFile = "vdd_settings.xml";
inline constexpr std::string_view kDisplayOnMarker = "corvane-display-on";
inline constexpr std::string_view kClientSizeMarker = "<!-- Corvane: the client's size -->";

// The pauses of a size change; tests shorten them.
struct VirtualDisplayTimes {
    std::chrono::milliseconds restart_pause{400};    // between disabling and enabling the device
    std::chrono::milliseconds monitor_poll{200};     // between looks for the driver's monitor
    std::chrono::milliseconds monitor_wait{8000};    // how long the monitor may take to come
    std::chrono::milliseconds mode_settle{600};      // before the monitor is listed again
};

// The instance id of the driver's device in `pnputil /enum-devices /class Display`'s output:
// the last "Instance ID:" before the "Device Description:" that names the driver.
std::optional<std::string> virtual_display_instance(std::string_view pnputil_output);

// The driver's folder from `reg query <key> /v VDDPATH`'s output; the default folder when the
// value is missing or empty.
std::filesystem::path virtual_display_folder(std::string_view reg_output);

// The settings text with <count> at 1 and the client's size as the one marked entry right after
// <resolutions>; everything else stays byte for byte.
Result<std::string> with_client_size(std::string_view settings, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t refresh_hz);

// Whether this process may restart devices: the system account, or whoever may change services.
bool may_change_devices();

// The driver when it is installed and this process may change devices.
std::optional<VirtualDisplayDriver> find_virtual_display_driver();

// Runs pnputil with the verb and the driver's instance id.
Status run_pnputil(const VirtualDisplayDriver& driver, std::string_view verb);

// Gives the driver's monitor the size: the settings file is rewritten, the device restarted, the
// monitor awaited and its mode set. Blocks for up to the monitor wait and the pauses.
Result<platform::Monitor> set_virtual_display_size(const VirtualDisplayDriver& driver, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t refresh_hz,
                                                   const VirtualDisplayTimes& times = {});

Status virtual_display_off(const VirtualDisplayDriver& driver);

// Disables the device when an earlier host left a virtual display on; only logs.
void clear_leftover_virtual_display(const VirtualDisplayDriver& driver);

}  // namespace corvane::host

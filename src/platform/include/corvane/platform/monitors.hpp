#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/display_system.hpp"

// The host names, orders and addresses its displays in one way everywhere: the display list sent
// to the client, the streamed display, the privacy covers, the virtual display, the command-line
// tools. Every operation has a form on the machine's displays and one on a given display system.
namespace corvane::platform {

// One active display.
struct Monitor {
    std::string device_name;  // "\\.\DISPLAY" and a number
    std::string name;  // the monitor's own name, else the device name without "\\.\"
    std::string adapter_name;
    // The desktop rectangle in virtual-desktop pixels, right and bottom exclusive.
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    double scale = 1.0;  // effective DPI / 96, at least 0.5
    // What clients and commands call the display: the number that ends the device name, or
    // 1000 + its place in the enumeration when the name ends in none.
    std::uint32_t id = 0;
    std::uint32_t adapter_index = 0;
    std::uint32_t output_index = 0;
    std::uint32_t rotation = 1;  // 2, 3 and 4 are turned displays
    std::uint32_t refresh_hz = 60;
    bool primary = false;
    // The output as the system itself names it, and what shows it (Windows: the device name on
    // the adapter's description; Linux: the RandR monitor and its output, on the X screen).
    std::string system_name{};
    std::string shown_on{};

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct DisplayAdapter {
    std::string name;
    AdapterLuid luid;

    friend bool operator==(const DisplayAdapter&, const DisplayAdapter&) = default;
};

// A display's adapter and output, found again from its `Monitor`.
struct FoundOutput {
    std::shared_ptr<GraphicsAdapter> adapter;
    std::shared_ptr<DisplayOutput> output;
    std::uint32_t adapter_index = 0;
    std::uint32_t output_index = 0;
};

// Every active display, sorted.
Result<std::vector<Monitor>> list_monitors(DisplaySystem& system);
Result<std::vector<Monitor>> list_monitors();

// Primary first, then by left edge, then by top edge; equal ones keep their order.
void sort_monitors(std::vector<Monitor>& monitors);

// The first monitor with that id.
std::optional<Monitor> take_display_with_id(std::vector<Monitor> monitors, std::uint32_t id);

// Drops the entries of a map by display id whose display is not among the monitors (their data
// goes with them); the others stay.
template <class T>
void retain_present_displays(std::map<std::uint32_t, T>& per_display, const std::vector<Monitor>& monitors) {
    std::erase_if(per_display, [&](const auto& entry) {
        return std::ranges::none_of(monitors, [&](const Monitor& monitor) { return monitor.id == entry.first; });
    });
}

// The id rule: the decimal number from the first digit of the device name to its end, else
// 1000 + the number of monitors listed before this one.
std::uint32_t display_id(std::string_view device_name, std::size_t listed_before);

// The display's adapter and output. The monitor's indexes are tried first; when displays came
// or went since it was listed they may name another output, so the output's device name is
// checked and, on a mismatch, the displays are listed again and the monitor is found by name.
Result<FoundOutput> find_display_output(DisplaySystem& system, const Monitor& monitor);
Result<FoundOutput> find_display_output(const Monitor& monitor);

// The active path whose source has that GDI device name.
std::optional<DisplayPath> find_display_target(DisplaySystem& system, std::string_view gdi_name);
std::optional<DisplayPath> find_display_target(std::string_view gdi_name);

// Switches the display's HDR. A refusal names the display as the system does (its
// `system_name`) with the system's reason; the result code of the call says nothing to a person.
Status set_hdr(DisplaySystem& system, const Monitor& monitor, bool on);
Status set_hdr(const Monitor& monitor, bool on);

// Sets the display's mode; a refusal is told as set_hdr's is.
Status set_display_mode(DisplaySystem& system, const Monitor& monitor, std::uint32_t width, std::uint32_t height,
                        std::uint32_t refresh_hz);
Status set_display_mode(const Monitor& monitor, std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz);

// Every adapter, in enumeration order.
Result<std::vector<DisplayAdapter>> list_adapters(DisplaySystem& system);
Result<std::vector<DisplayAdapter>> list_adapters();

}  // namespace corvane::platform

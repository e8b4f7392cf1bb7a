#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::test {

// Under the test's system root `root`: the Virtual Display Driver as installed — pnputil and reg
// standing in (corvane-device-standin, which shows the driver's monitor on the X server), the right
// to change devices, the driver's folder holding `settings` as its vdd_settings.xml, and the
// stand-ins' state naming its instance and folder.
void install_virtual_display_driver(const std::filesystem::path& root, std::string_view settings);

// The stand-ins' state folder and the driver's folder under `root`.
std::filesystem::path virtual_display_state(const std::filesystem::path& root);
std::filesystem::path virtual_display_driver_folder(const std::filesystem::path& root);

}  // namespace corvane::test

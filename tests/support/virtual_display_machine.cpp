/*
 * Lays out the files and links that make a test's root look like a machine with the virtual
 * display driver installed; the two path functions name the folders that the installation fills.
 */
#include "support/virtual_display_machine.hpp"

#include <fstream>

namespace corvane::test {

namespace fs = std::filesystem;

fs::path virtual_display_state(const fs::path& root) { return root / "var/lib/corvane-devices"; }
fs::path virtual_display_driver_folder(const fs::path& root) { return root / "VirtualDisplayDriver"; }

void install_virtual_display_driver(const fs::path& root, std::string_view settings) {
    const auto tools = root / "usr/bin";
    fs::create_directories(tools);
    // create_symlink throws when the link is already there, so a root can be installed into once.
    for (const char* tool : {"pnputil", "reg"}) fs::create_symlink(CORVANE_BINARY_DIR "/corvane-device-standin", tools / tool);
    fs::create_directories(root / "etc/systemd/system");  // the right to change devices
    const auto state = virtual_display_state(root);
    const auto folder = virtual_display_driver_folder(root);
    fs::create_directories(state);
    fs::create_directories(folder);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete when the function returns.
    std::ofstream(folder / "vdd_settings.xml", std::ios::binary) << settings;
    std::ofstream(state / "instance-id", std::ios::binary) << "ROOT\\DISPLAY\\0000\n";
    std::ofstream(state / "vddpath", std::ios::binary) << folder.string() << "\n";
}

}  // namespace corvane::test

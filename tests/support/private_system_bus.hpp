#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/eventually.hpp"

// A system bus of the test's own: a dbus-daemon of the system's type on a socket in a temporary
// folder, that lets every caller own any name and send to any, and activates services from a
// folder of the test's (none there unless the test writes one). A process reaches it through
// DBUS_SYSTEM_BUS_ADDRESS, which sd-bus and libdbus read for the system bus.
namespace corvane::test {

class PrivateSystemBus {
public:
    // None, with the reason, where no dbus-daemon is installed or it does not start.
    static std::unique_ptr<PrivateSystemBus> start(std::string& why) {
        const auto daemon = find_program("dbus-daemon");
        if (daemon.empty()) {
            why = "dbus-daemon is not installed";
            return nullptr;
        }
        std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus);
        std::filesystem::create_directories(bus->services());
        std::ofstream(bus->folder_.path() / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path="
            << bus->socket().string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <servicedir>"
            << bus->services().string()
            << "</servicedir>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        bus->daemon_ = std::make_unique<BackgroundChild>(
            daemon, std::vector<std::string>{"--config-file=" + (bus->folder_.path() / "bus.conf").string(), "--nofork",
                                             "--nopidfile"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        if (!eventually([&] { return std::filesystem::exists(bus->socket()); }, std::chrono::seconds(10))) {
            why = "dbus-daemon did not start";
            return nullptr;
        }
        return bus;
    }

    std::string address() const { return "unix:path=" + socket().string(); }
    // Where the bus finds the services it may start: a "<name>.service" file there names the
    // program it runs for that name.
    std::filesystem::path services() const { return folder_.path() / "services"; }

private:
    PrivateSystemBus() = default;
    std::filesystem::path socket() const { return folder_.path() / "bus.socket"; }

    TempFolder folder_;
    std::unique_ptr<BackgroundChild> daemon_;
};

}  // namespace corvane::test

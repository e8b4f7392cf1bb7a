// pnputil and reg as the host uses them for the Virtual Display Driver, on Linux.
//
// State, under <system root>/var/lib/corvane-devices:
//   instance-id    the driver's device instance id; without it the driver is not installed
//   vddpath        the value reg gives for VDDPATH (the driver's folder); without it no value
//   enabled        present while the device is enabled
//   fail-<verb>    makes that pnputil verb (enable-device, disable-device) fail with the file's
//                  text as its output
//   no-monitor     enabling succeeds but shows no monitor, as a driver that does not start
//
// Enabling the device reads <folder>/vdd_settings.xml as the driver does: with a <count> of at
// least 1, the first <resolution> inside <resolutions> gives the size of the monitor "VDD by MTT",
// placed right of the X server's other monitors. Disabling takes that monitor away.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Ours before Xlib's, whose Status macro would stand for our type's name.
#include "corvane/platform/known_folders.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMonitorName = "VDD by MTT";

fs::path state_folder() {
    const auto root = corvane::platform::system_root();
    return (root ? *root : fs::path("/")) / "var/lib/corvane-devices";
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<std::string> element(std::string_view text, std::string_view name, std::size_t from = 0) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto start = text.find(open, from);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start + open.size(), end - start - open.size()));
}

struct Size {
    int width = 0;
    int height = 0;
};

// The size the driver's settings give its monitor; none when it has none.
std::optional<Size> settings_size(const fs::path& folder) {
    const auto text = read_text(folder / "vdd_settings.xml");
    if (!text) return std::nullopt;
    const auto count = element(*text, "count");
    if (!count || std::atoi(count->c_str()) < 1) return std::nullopt;
    const auto list = text->find("<resolutions>");
    if (list == std::string::npos) return std::nullopt;
    const auto entry = element(*text, "resolution", list);
    if (!entry) return std::nullopt;
    const auto width = element(*entry, "width");
    const auto height = element(*entry, "height");
    if (!width || !height) return std::nullopt;
    const Size size{std::atoi(width->c_str()), std::atoi(height->c_str())};
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
    return size;
}

bool refused = false;

// Shows or takes away the driver's monitor on the X server; false when the server cannot be
// reached or refuses.
bool show_monitor(std::optional<Size> size) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Window root = DefaultRootWindow(display);
    const Atom name = XInternAtom(display, std::string(kMonitorName).c_str(), False);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, False, &count);
    int right = 0;
    bool shown = false;
    for (int i = 0; i < count; ++i) {
        if (monitors[i].name == name) {
            shown = true;
            continue;
        }
        right = std::max(right, monitors[i].x + monitors[i].width);
    }
    if (monitors) XRRFreeMonitors(monitors);
    // A refused request is reported below instead of ending the program.
    XSetErrorHandler([](Display*, XErrorEvent*) {
        refused = true;
        return 0;
    });
    if (shown) XRRDeleteMonitor(display, root, name);
    if (size) {
        XRRMonitorInfo* info = XRRAllocateMonitor(display, 0);
        info->name = name;
        info->primary = False;
        info->automatic = False;
        info->x = right;
        info->y = 0;
        info->width = size->width;
        info->height = size->height;
        // 96 dots per inch.
        info->mwidth = size->width * 254 / 960;
        info->mheight = size->height * 254 / 960;
        XRRSetMonitor(display, root, info);
        XRRFreeMonitors(info);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return !refused;
}

int pnputil(const std::vector<std::string>& words) {
    const auto folder = state_folder();
    const auto instance = read_text(folder / "instance-id");
    if (words.size() == 3 && words[0] == "/enum-devices" && words[1] == "/class" && words[2] == "Display") {
        std::printf("Microsoft PnP Utility\r\n\r\n");
        std::printf("Instance ID:                PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02\\3&267a616a&0&10\r\n");
        std::printf("Device Description:         Basic Display Adapter\r\n");
        std::printf("Class Name:                 Display\r\n");
        std::printf("Status:                     Started\r\n\r\n");
        if (instance) {
            std::printf("Instance ID:                %s\r\n", trimmed(*instance).c_str());
            std::printf("Device Description:         Virtual Display Driver\r\n");
            std::printf("Class Name:                 Display\r\n");
            std::printf("Status:                     %s\r\n\r\n",
                        fs::exists(folder / "enabled") ? "Started" : "Disabled");
        }
        return 0;
    }
    if (words.size() == 2 && (words[0] == "/enable-device" || words[0] == "/disable-device")) {
        const bool enable = words[0] == "/enable-device";
        std::printf("Microsoft PnP Utility\r\n\r\n");
        if (const auto failure = read_text(folder / ("fail-" + words[0].substr(1)))) {
            std::printf("%s\r\n", trimmed(*failure).c_str());
            return 1;
        }
        if (!instance || trimmed(*instance) != words[1]) {
            std::printf("Failed to %s device: %s\r\nNo devices were found on the system.\r\n", enable ? "enable" : "disable",
                        words[1].c_str());
            return 1;
        }
        std::optional<Size> size;
        if (enable && !fs::exists(folder / "no-monitor")) {
            const auto driver_folder = read_text(folder / "vddpath");
            if (driver_folder) size = settings_size(trimmed(*driver_folder));
        }
        if (!show_monitor(size)) {
            std::printf("Failed to %s device: the display server cannot be reached or refused the monitor.\r\n", enable ? "enable" : "disable");
            return 1;
        }
        if (enable) {
            std::ofstream(folder / "enabled").flush();
        } else {
            std::error_code ignored;
            fs::remove(folder / "enabled", ignored);
        }
        std::printf("%s device:         %s\r\nDevice %s successfully.\r\n", enable ? "Enabling" : "Disabling",
                    words[1].c_str(), enable ? "enabled" : "disabled");
        return 0;
    }
    std::printf("Microsoft PnP Utility\r\n\r\nInvalid command line.\r\n");
    return 1;
}

int reg(const std::vector<std::string>& words) {
    if (words.size() == 4 && words[0] == "query" && words[2] == "/v" && words[3] == "VDDPATH") {
        const auto value = read_text(state_folder() / "vddpath");
        if (!value) {
            std::fprintf(stderr, "ERROR: The system was unable to find the specified registry key or value.\r\n");
            return 1;
        }
        std::printf("\r\n%s\r\n    VDDPATH    REG_SZ    %s\r\n\r\n", words[1].c_str(), trimmed(*value).c_str());
        return 0;
    }
    std::fprintf(stderr, "ERROR: Invalid syntax.\r\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = fs::path(argv[0]).filename().string();
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (name == "pnputil") return pnputil(words);
    if (name == "reg") return reg(words);
    std::fprintf(stderr, "corvane-device-standin: start me as pnputil or reg, not as %s\n", name.c_str());
    return 2;
}

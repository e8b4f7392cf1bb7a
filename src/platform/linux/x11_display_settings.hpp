#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/display_system.hpp"

// What X11 does not know of a display and Windows does: its scale, HDR state and SDR white,
// its adapter (name and LUID), its own name and the refresh rate set for it. One small JSON file
// per machine, "<system root>/etc/corvane/x11-displays.json", keyed by RandR monitor name:
//
//   {"adapters": [{"name": "Radeon RX 7600", "luid": {"high": 0, "low": 4660}}],
//    "displays": {"LEFT": {"name": "DELL U2720Q", "adapter": 0, "scale": 1.5, "refresh_hz": 144,
//                          "hdr_supported": true, "hdr": true, "sdr_white_nits": 240}}}
//
// Every key is optional. Without the file, or without a display's entry, a display has scale 1,
// the refresh rate RandR gives, no HDR, 80-nit SDR white and the one default adapter.
namespace corvane::platform::x11 {

struct DisplaySettings {
    struct Adapter {
        std::string name;
        AdapterLuid luid;
    };
    struct Display {
        std::optional<std::string> name;
        std::uint32_t adapter = 0;  // index into `adapters`
        std::optional<double> scale;
        std::optional<std::uint32_t> refresh_hz;
        bool hdr_supported = false;
        bool hdr = false;
        double sdr_white_nits = 80;
    };

    std::vector<Adapter> adapters;  // never empty
    std::map<std::string, Display, std::less<>> displays;

    // The display's entry, or the defaults.
    const Display& display(std::string_view monitor) const;
};

std::string_view default_adapter_name();

Result<std::filesystem::path> display_settings_path();

// The settings from the text of the file; a malformed file is an error naming what is wrong.
Result<DisplaySettings> parse_display_settings(std::string_view text);

// The file's settings; the defaults when there is no file.
Result<DisplaySettings> load_display_settings();

// Keys of one display to store; unset ones stay as they are.
struct DisplayUpdate {
    std::optional<bool> hdr;
    std::optional<std::uint32_t> refresh_hz;
};

// Stores the keys in the display's entry and keeps everything else of the file as it was
// (unknown keys included). A malformed file is left alone and reported.
Status update_display_settings(std::string_view monitor, const DisplayUpdate& update);

}  // namespace corvane::platform::x11

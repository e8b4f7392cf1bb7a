#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/client/key_mapping.hpp"
#include "corvane/client/scale.hpp"

// The window's command-line options, read once at start. A given session option wins over the
// connected host's saved setting; one not given leaves the saved setting.
namespace corvane::client {

struct AutomaticBitrate {
    friend bool operator==(AutomaticBitrate, AutomaticBitrate) = default;
};
// Automatic, or bits a second.
using BitrateChoice = std::variant<AutomaticBitrate, std::uint64_t>;

// The scripted actions: each runs once, this many seconds after the window started (a negative
// time at the first frame), some with a value.
struct ScriptedQuality {
    double after = 0.0;
    BitrateChoice bitrate{};
    std::uint32_t resolution = 100;
    friend bool operator==(const ScriptedQuality&, const ScriptedQuality&) = default;
};
struct ScriptedScreenshot {
    double after = 0.0;
    std::string path{};
    friend bool operator==(const ScriptedScreenshot&, const ScriptedScreenshot&) = default;
};
struct ScriptedResize {
    double after = 0.0;
    float width = 0.0f;
    float height = 0.0f;
    friend bool operator==(const ScriptedResize&, const ScriptedResize&) = default;
};
struct ScriptedPress {
    double after = 0.0;
    std::vector<std::uint16_t> usages{};  // may be empty: then nothing is pressed
    friend bool operator==(const ScriptedPress&, const ScriptedPress&) = default;
};
struct ScriptedZoom {
    double after = 0.0;
    double steps = 0.0;
    friend bool operator==(const ScriptedZoom&, const ScriptedZoom&) = default;
};

struct WindowOptions {
    std::optional<std::string> link{};
    bool connect = false;
    std::optional<std::string> host{};
    bool loopback = false;
    bool relay = false;
    std::string device_name{};
    std::int64_t max_stream_width = 2560;
    std::int64_t max_stream_height = 1440;

    // Tri-states: not given, off or on.
    std::optional<bool> fullscreen{};
    std::optional<bool> system_keys{};
    std::optional<bool> clipboard{};
    std::optional<bool> capture_for_games{};
    std::optional<bool> sound{};
    std::optional<bool> data_saver{};
    std::optional<bool> virtual_display{};
    std::optional<bool> hdr{};

    std::optional<Scale> scale{};
    std::optional<KeyMapping> key_mapping{};
    bool gamepads = true;
    std::optional<std::uint32_t> frame_rate{};  // 1 to 120
    std::optional<BitrateChoice> bitrate{};     // 500,000 to 100,000,000 bits a second
    std::optional<std::uint32_t> resolution{};  // percent, 25 to 100 in steps of 5

    std::optional<double> open_tray_after{};
    std::optional<double> open_menu_after{};
    std::optional<double> show_quality_after{};
    std::optional<ScriptedQuality> quality_after{};
    std::optional<ScriptedScreenshot> screenshot_after{};
    std::optional<ScriptedResize> resize_after{};
    std::optional<ScriptedPress> press_after{};
    std::optional<double> press_for{};
    std::optional<double> capture_after{};
    std::optional<ScriptedZoom> zoom_after{};
    std::optional<double> mic_after{};
    std::optional<double> hdr_off_after{};
    std::optional<double> close_after{};
    std::optional<double> resume_after{};
    std::optional<double> exit_after{};

    friend bool operator==(const WindowOptions&, const WindowOptions&) = default;
};

// Reads the options from the argument words. `computer_name` is this device's name when
// --name is not given. Of several bad options the first of --scale, --keys, --bitrate,
// --resolution, --quality and --window is reported; other values that do not read leave
// their option not given, without a message.
Result<WindowOptions> read_window_options(Words words, std::string_view computer_name);

// The window's place and inner size in points, from --window X,Y,WxH.
struct WindowPlacement {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};
Result<std::optional<WindowPlacement>> read_window_placement(Words words);

// Single option values: --bitrate, --resolution (the halves of --quality too) and --frame-rate.
Result<BitrateChoice> parse_bitrate(std::string_view text);
Result<std::uint32_t> parse_resolution(std::string_view text);
std::optional<std::uint32_t> parse_frame_rate(std::string_view text);

}  // namespace corvane::client

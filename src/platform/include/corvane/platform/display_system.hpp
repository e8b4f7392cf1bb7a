#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/desktop_duplication.hpp"

// The system's views of its displays, raw, as the graphics and display-configuration services
// give them: adapters with their outputs (one look, as a DXGI factory takes it), the active paths
// of the display configuration, and the few settings of one display the host changes. The host's
// one way of naming and ordering displays (`Monitor`) is built on these in monitors.hpp.
namespace corvane::platform {

class GraphicsDevice;

// A graphics adapter's locally unique id: what per-adapter caches are keyed by.
struct AdapterLuid {
    std::int32_t high = 0;
    std::uint32_t low = 0;

    friend bool operator==(const AdapterLuid&, const AdapterLuid&) = default;
};

struct AdapterDescription {
    std::string description;
    AdapterLuid luid;
};

struct OutputDescription {
    std::string device_name;  // the GDI device name: "\\.\DISPLAY" and a number
    bool attached_to_desktop = true;
    // The desktop rectangle in virtual-desktop pixels, right and bottom exclusive.
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::uint32_t rotation = 1;  // 1 upright, 2 turned 90 degrees, 3 by 180, 4 by 270; 0 unknown
    std::optional<std::uint32_t> effective_dpi;  // none when the system cannot tell
    std::optional<bool> primary;  // none when the system cannot tell
    // The current mode's rate as the system reports it (0 and 1 stand for the hardware's
    // default); none when it cannot tell.
    std::optional<std::uint32_t> refresh_hz;
    // What people know the output by where the system's own names differ from the GDI form,
    // and what shows it (Linux: "RandR monitor MID (output screen)" on "X screen :1.0"); empty:
    // the device name, on its adapter's description.
    std::string system_name{};
    std::string shown_on{};
};

class DisplayOutput {
public:
    virtual ~DisplayOutput() = default;
    virtual Result<OutputDescription> describe() const = 0;
    // Starts duplicating the output's desktop for `device`: 8-bit BGRA images, or, with `hdr`,
    // FP16 images asked for (which the output may still deliver as BGRA). An output that cannot
    // be duplicated at all fails as unsupported.
    virtual std::expected<std::unique_ptr<DesktopDuplication>, DuplicationFailure> duplicate(GraphicsDevice& device,
                                                                                            bool hdr);
};

class GraphicsAdapter {
public:
    virtual ~GraphicsAdapter() = default;
    virtual Result<AdapterDescription> describe() const = 0;
    // The output at `index` of the adapter's enumeration; null past the last one.
    virtual std::shared_ptr<DisplayOutput> output(std::uint32_t index) const = 0;
};

// One look at the adapters and their outputs. Indexes stay valid only for this look: displays
// that come or go later renumber the outputs of the next one.
class DisplayFactory {
public:
    virtual ~DisplayFactory() = default;
    // The adapter at `index` of the enumeration; null past the last one.
    virtual std::shared_ptr<GraphicsAdapter> adapter(std::uint32_t index) const = 0;
};

// One active path of the display configuration: its source's GDI device name, the monitor's own
// name (empty when it has none), and the target that the monitor's settings are addressed by.
struct DisplayPath {
    std::string gdi_name;
    std::string monitor_name;
    AdapterLuid target_adapter;
    std::uint32_t target_id = 0;

    friend bool operator==(const DisplayPath&, const DisplayPath&) = default;
};

// The advanced-colour (HDR) state of a display.
struct AdvancedColour {
    bool supported = false;
    bool enabled = false;
};

// A settings call the system refused: its result code, numbered as the system's own settings
// calls number theirs, and what went wrong.
struct DisplayCallFailure {
    std::int32_t code = 0;
    Error reason;
};

template <class T>
using DisplayCallResult = std::expected<T, DisplayCallFailure>;

// Result codes of a refused mode change.
inline constexpr std::int32_t kDisplayChangeFailed = -1;
inline constexpr std::int32_t kDisplayChangeBadMode = -2;
inline constexpr std::int32_t kDisplayChangeBadParam = -5;
// Result codes of a refused advanced-colour change.
inline constexpr std::int32_t kDisplayCallGeneralFailure = 31;
inline constexpr std::int32_t kDisplayCallNotSupported = 50;
inline constexpr std::int32_t kDisplayCallInvalidParameter = 87;

class DisplaySystem {
public:
    virtual ~DisplaySystem() = default;

    virtual Result<std::unique_ptr<DisplayFactory>> create_factory() = 0;
    // The active paths in order; an error when the configuration cannot be read.
    virtual Result<std::vector<DisplayPath>> active_paths() = 0;
    virtual Result<AdvancedColour> advanced_colour(const DisplayPath& path) = 0;
    // The brightness the display gives SDR white, in nits.
    virtual Result<double> sdr_white_nits(const DisplayPath& path) = 0;
    // Switches advanced colour; does not wait for the display to follow.
    virtual DisplayCallResult<void> set_advanced_colour(const DisplayPath& path, bool on) = 0;
    // Sets the display's mode and keeps it for later sessions.
    virtual DisplayCallResult<void> change_display_mode(std::string_view gdi_name, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t refresh_hz) = 0;
};

// The machine's displays. On Linux these are the RandR monitors of the X server that DISPLAY
// names (read anew at every call); what X11 does not know of a display (its scale, HDR state,
// SDR white, adapter) comes from "<system root>/etc/corvane/x11-displays.json".
DisplaySystem& system_displays();

}  // namespace corvane::platform

/*
 * Answers questions about displays, and changes them, from a snapshot that joins the server's
 * RandR monitors with the settings file. Nearly every public call opens a connection, reads both
 * anew and looks up its monitor by number or device name, so no state is kept between calls.
 * Factories, adapters and outputs are the exception: they hold copies from the moment
 * create_factory ran. HDR and the refresh rate are changed only in the settings file, whereas a
 * new size goes to the X server first.
 */
#include "corvane/platform/display_system.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "linux/x11_connection.hpp"
#include "linux/x11_display_numbers.hpp"
#include "linux/x11_display_settings.hpp"
#include "linux/x11_duplication.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

// The displays of an X server: its RandR 1.5 monitors stand for the Windows outputs, numbered
// once per server (x11_display_numbers), with what X11 lacks from the layer's settings file.
namespace corvane::platform {
namespace {

// One active RandR monitor with everything the layer knows of it.
struct MonitorView {
    // Also the key under which the settings file keeps this display's entry.
    std::string randr_name;
    Atom name_atom = 0;
    // Filled in last by read_monitors, once the whole list is known; until then it is 0.
    std::uint32_t number = 0;
    bool primary = false;
    bool automatic = false;  // made by the server for an output, not set by a client
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int width_mm = 0;
    int height_mm = 0;
    std::vector<RROutput> outputs;
    std::vector<std::string> output_names;
    // Numbered as rotation_of gives it: 1 for upright, then 2, 3 and 4 for 90, 180 and 270
    // degrees. It stays 1 when no CRTC can be read.
    std::uint32_t rotation = 1;
    std::optional<std::uint32_t> refresh_hz;

    // Number 2 gives \\.\DISPLAY2. change_display_mode finds its monitor by comparing with this
    // text, so the form must match what describe_monitor and path_of hand out.
    std::string device_name() const { return fmt::format("\\\\.\\DISPLAY{}", number); }
};

std::uint32_t rotation_of(Rotation rotation) {
    // The low four bits hold the rotation; the bits above them are reflections, which are dropped
    // here.
    switch (rotation & 0xF) {
    case RR_Rotate_90:
        return 2;
    case RR_Rotate_180:
        return 3;
    case RR_Rotate_270:
        return 4;
    default:
        return 1;
    }
}

// The rotation and rate of the CRTC that shows the monitor's first output, when it has one.
void read_crtc(::Display* display, XRRScreenResources* resources, RRCrtc crtc_id, MonitorView& monitor) {
    // A monitor without a lit output, or a server that gave no resources, keeps the upright
    // rotation and the unknown rate.
    if (!resources || crtc_id == 0) return;
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, crtc_id);
    if (!crtc) return;
    monitor.rotation = rotation_of(crtc->rotation);
    for (int m = 0; m < resources->nmode; ++m) {
        const XRRModeInfo& mode = resources->modes[m];
        if (mode.id != crtc->mode) continue;
        // Xvfb's modes carry no timings: the rate is then unknown.
        const double pixels = double(mode.hTotal) * double(mode.vTotal);
        // The pixel clock divided by the pixels of a whole frame, blanking included: 148500000 /
        // (2200 * 1125) is 60. Rounding makes 59.94 into 60 as well.
        if (mode.dotClock > 0 && pixels > 0) monitor.refresh_hz = static_cast<std::uint32_t>(std::lround(mode.dotClock / pixels));
    }
    XRRFreeCrtcInfo(crtc);
}

// The names of the monitor's outputs, and the CRTC that shows its first output (0: none).
RRCrtc read_outputs(::Display* display, XRRScreenResources* resources, MonitorView& monitor) {
    RRCrtc first_crtc = 0;
    if (!resources) return first_crtc;
    for (std::size_t at = 0; at < monitor.outputs.size(); ++at) {
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitor.outputs[at]);
        // An output that cannot be read is skipped, so output_names may be shorter than outputs.
        // If it is the first one, the CRTC stays 0 and read_crtc has nothing to read.
        if (!output) continue;
        monitor.output_names.emplace_back(output->name, static_cast<std::size_t>(std::max(output->nameLen, 0)));
        if (at == 0) first_crtc = output->crtc;
        XRRFreeOutputInfo(output);
    }
    return first_crtc;
}

// The monitor as RandR names it: an output's own monitor by the output, a monitor a client set
// by its name and the outputs it shows.
std::string randr_place(const MonitorView& monitor) {
    // A monitor that the server made for HDMI-1 reads "RandR output HDMI-1"; one that a client
    // named wall over two outputs reads "RandR monitor wall (output DP-1, DP-2)".
    if (monitor.output_names.size() == 1 && monitor.output_names.front() == monitor.randr_name) {
        return fmt::format("RandR output {}", monitor.randr_name);
    }
    if (monitor.output_names.empty()) return fmt::format("RandR monitor {}", monitor.randr_name);
    return fmt::format("RandR monitor {} (output {})", monitor.randr_name, fmt::join(monitor.output_names, ", "));
}

// The X screen whose root the monitors divide: ":1.0" for the server ":1".
std::string x_screen(x11::Connection& connection) {
    const auto& name = connection.name();
    const auto colon = name.rfind(':');
    // The dot is looked for only after the last colon, so that dots in a host name are not taken
    // for a screen number. Without one, the connection's default screen is added: ":1" gives
    // ":1.0".
    if (colon != std::string::npos && name.find('.', colon) != std::string::npos) return fmt::format("X screen {}", name);
    return fmt::format("X screen {}.{}", name, DefaultScreen(connection.get()));
}

Result<void> check_randr(x11::Connection& connection) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // The version is asked only when the extension exists. 1.4 is refused; 1.5, 1.6 and any 2.x
    // pass.
    if (!XRRQueryExtension(connection.get(), &event_base, &error_base) ||
        !XRRQueryVersion(connection.get(), &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return fail("the X server {} has no RandR 1.5 (monitors)", connection.name());
    return {};
}

// The server's active monitors, in its order.
Result<std::vector<MonitorView>> read_monitors(x11::Connection& connection) {
    if (auto randr = check_randr(connection); !randr) return fail(std::move(randr.error()));
    ::Display* display = connection.get();
    // Set before the first request, because Xlib's default error handler ends the process, and a
    // monitor may vanish between two of the requests below.
    x11::ErrorTrap trap(display);
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, connection.root(), True, &count);
    std::vector<MonitorView> views;
    std::vector<unsigned long> atoms;
    // The "Current" call returns what the server already knows, without probing the outputs again,
    // which can be slow. A null result is allowed: the monitors are then listed without output
    // names, rotation or rate.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root());
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& info = monitors[i];
        MonitorView view;
        char* name = XGetAtomName(display, info.name);
        view.randr_name = name ? name : "";
        if (name) XFree(name);
        view.name_atom = info.name;
        view.primary = info.primary;
        view.automatic = info.automatic;
        view.x = info.x;
        view.y = info.y;
        view.width = info.width;
        view.height = info.height;
        view.width_mm = info.mwidth;
        view.height_mm = info.mheight;
        // Copied, because the array belongs to the list that XRRFreeMonitors releases below.
        view.outputs.assign(info.outputs, info.outputs + info.noutput);
        const RRCrtc first_crtc = read_outputs(display, resources, view);
        read_crtc(display, resources, first_crtc, view);
        atoms.push_back(info.name);
        views.push_back(std::move(view));
    }
    if (resources) XRRFreeScreenResources(resources);
    if (monitors) XRRFreeMonitors(monitors);
    // Looked at only after both lists are freed, so that a failure leaks nothing. One error
    // anywhere discards the whole list rather than returning half-read monitors.
    if (const auto error = trap.error()) return fail("the X server {} did not list its monitors: {}", connection.name(), *error);
    // The atoms go in together and in the order of views, because the numbers are matched back by
    // index.
    auto numbers = x11::display_numbers(connection, atoms);
    if (!numbers) return fail(std::move(numbers.error()));
    for (std::size_t i = 0; i < views.size(); ++i) views[i].number = (*numbers)[i];
    return views;
}

// The monitors and the settings file, read together.
struct Snapshot {
    std::unique_ptr<x11::Connection> connection;
    std::vector<MonitorView> monitors;
    x11::DisplaySettings settings;

    const MonitorView* by_device_name(std::string_view device_name) const {
        for (const auto& m : monitors)
            if (m.device_name() == device_name) return &m;
        return nullptr;
    }
    const MonitorView* by_number(std::uint32_t number) const {
        for (const auto& m : monitors)
            if (m.number == number) return &m;
        return nullptr;
    }
};

// The settings are read first, so a file that cannot be loaded fails the call before the server is
// contacted. There is no partial snapshot: each of the three parts must succeed.
Result<Snapshot> take_snapshot() {
    auto settings = x11::load_display_settings();
    if (!settings) return fail(std::move(settings.error()));
    auto connection = x11::Connection::open();
    if (!connection) return fail(std::move(connection.error()));
    auto monitors = read_monitors(**connection);
    if (!monitors) return fail(std::move(monitors.error()));
    return Snapshot{std::move(*connection), std::move(*monitors), std::move(*settings)};
}

// A RandR monitor as an output: its description, and the screen area a duplication reads.
class X11Output final : public DisplayOutput {
public:
    X11Output(OutputDescription description, x11::ScreenArea area)
        : description_(std::move(description)), area_(std::move(area)) {}
    // The description is the one taken when the factory was made; a monitor moved or resized since
    // then shows up only in a new factory.
    Result<OutputDescription> describe() const override { return description_; }
    // Neither the graphics device nor the flag plays a part here: the area alone decides what is
    // read.
    std::expected<std::unique_ptr<DesktopDuplication>, DuplicationFailure> duplicate(GraphicsDevice&, bool) override {
        return x11::duplicate_screen_area(area_);
    }

private:
    OutputDescription description_;
    x11::ScreenArea area_;
};

class X11Adapter final : public GraphicsAdapter {
public:
    explicit X11Adapter(AdapterDescription description) : description_(std::move(description)) {}
    Result<AdapterDescription> describe() const override { return description_; }
    std::shared_ptr<DisplayOutput> output(std::uint32_t index) const override {
        // An index past the end gives null, so a caller can count up from 0 until nothing comes
        // back. X11Factory::adapter works the same way.
        return index < outputs_.size() ? outputs_[index] : nullptr;
    }
    void add(std::shared_ptr<DisplayOutput> output) { outputs_.push_back(std::move(output)); }

private:
    AdapterDescription description_;
    std::vector<std::shared_ptr<DisplayOutput>> outputs_;
};

class X11Factory final : public DisplayFactory {
public:
    explicit X11Factory(std::vector<std::shared_ptr<X11Adapter>> adapters) : adapters_(std::move(adapters)) {}
    std::shared_ptr<GraphicsAdapter> adapter(std::uint32_t index) const override {
        return index < adapters_.size() ? adapters_[index] : nullptr;
    }

private:
    std::vector<std::shared_ptr<X11Adapter>> adapters_;
};

OutputDescription describe_monitor(const MonitorView& monitor, const x11::DisplaySettings::Display& settings,
                                   const std::string& screen) {
    OutputDescription output;
    output.system_name = randr_place(monitor);
    output.shown_on = screen;
    output.device_name = monitor.device_name();
    output.attached_to_desktop = true;
    output.left = monitor.x;
    output.top = monitor.y;
    // The right and bottom edges lie just outside the monitor: at x 1920 with a width of 1280,
    // right is 3200, which is also where a neighbour would begin.
    output.right = monitor.x + monitor.width;
    output.bottom = monitor.y + monitor.height;
    output.rotation = monitor.rotation;
    // 96 dpi stands for a scale of 1, so 1.5 gives 144 and 1.25 gives 120. With no scale set, the
    // field keeps its default.
    if (settings.scale) output.effective_dpi = static_cast<std::uint32_t>(std::lround(*settings.scale * 96));
    output.primary = monitor.primary;
    // The rate the host set for the display is what it keeps; RandR's when none was set.
    output.refresh_hz = settings.refresh_hz ? settings.refresh_hz : monitor.refresh_hz;
    return output;
}

DisplayPath path_of(const MonitorView& monitor, const x11::DisplaySettings& settings) {
    // The monitor's own number serves as the path's target id, which is what by_number looks for
    // when the path is handed back to a later call.
    const auto& display = settings.display(monitor.randr_name);
    return DisplayPath{monitor.device_name(), display.name.value_or(monitor.randr_name),
                       settings.adapters[display.adapter].luid, monitor.number};
}

DisplayCallFailure call_failure(std::int32_t code, Error reason) { return DisplayCallFailure{code, std::move(reason)}; }

// Resizes a monitor a client set, keeping its place, its outputs and its physical density.
Result<void> resize_monitor(x11::Connection& connection, const MonitorView& monitor, int width, int height) {
    ::Display* display = connection.get();
    // A copy, because the Xlib structure wants a pointer to changeable data and the monitor is
    // const. The structures made below point into this vector, so it must stay alive and unchanged
    // until the requests are made.
    std::vector<RROutput> outputs = monitor.outputs;
    const auto monitor_info = [&](int w, int h) {
        XRRMonitorInfo info{};
        info.name = monitor.name_atom;
        info.primary = monitor.primary;
        info.automatic = False;
        info.x = monitor.x;
        info.y = monitor.y;
        info.width = w;
        info.height = h;
        // The millimetres shrink or grow with the pixels: 600 mm at 1920 pixels becomes 400 mm at
        // 1280. A monitor of zero width gets 0 instead of a division by zero.
        info.mwidth = monitor.width > 0 ? int(std::lround(double(monitor.width_mm) * w / monitor.width)) : 0;
        info.mheight = monitor.height > 0 ? int(std::lround(double(monitor.height_mm) * h / monitor.height)) : 0;
        info.noutput = static_cast<int>(outputs.size());
        info.outputs = outputs.data();
        return info;
    };
    // The server refuses a monitor of a name it already has, so the old one goes first, under a
    // grab so that no client sees the display missing.
    auto wanted = monitor_info(width, height);
    x11::ErrorTrap trap(display);
    XGrabServer(display);
    XRRDeleteMonitor(display, connection.root(), monitor.name_atom);
    XRRSetMonitor(display, connection.root(), &wanted);
    // Read while the grab still holds, so that on a refusal the old monitor is put back before
    // another client can look.
    auto error = trap.error();
    if (error) {
        auto previous = monitor_info(monitor.width, monitor.height);
        XRRSetMonitor(display, connection.root(), &previous);
    }
    XUngrabServer(display);
    // Xlib buffers its requests. Without this the ungrab could sit in the buffer and leave the
    // other clients blocked.
    XSync(display, False);
    if (error) return fail("RandR did not resize the monitor {}: {}", monitor.randr_name, *error);
    return {};
}

class X11DisplaySystem final : public DisplaySystem {
public:
    Result<std::unique_ptr<DisplayFactory>> create_factory() override {
        auto snapshot = take_snapshot();
        if (!snapshot) return fail(std::move(snapshot.error()));
        std::vector<std::shared_ptr<X11Adapter>> adapters;
        // One adapter for each entry in the settings, in the same order, so that display.adapter
        // is a valid index into both lists. An adapter to which no monitor is assigned is still
        // listed, without outputs.
        for (const auto& adapter : snapshot->settings.adapters)
            adapters.push_back(std::make_shared<X11Adapter>(AdapterDescription{adapter.name, adapter.luid}));
        const auto screen = x_screen(*snapshot->connection);
        for (const auto& monitor : snapshot->monitors) {
            const auto& display = snapshot->settings.display(monitor.randr_name);
            // The area carries the server's name and not the connection, which closes with the
            // snapshot when this call returns.
            x11::ScreenArea area{snapshot->connection->name(), monitor.randr_name, monitor.x, monitor.y,
                                 monitor.width, monitor.height};
            adapters[display.adapter]->add(
                std::make_shared<X11Output>(describe_monitor(monitor, display, screen), std::move(area)));
        }
        return std::make_unique<X11Factory>(std::move(adapters));
    }

    Result<std::vector<DisplayPath>> active_paths() override {
        auto snapshot = take_snapshot();
        if (!snapshot) return fail(std::move(snapshot.error()));
        std::vector<DisplayPath> paths;
        for (const auto& monitor : snapshot->monitors) paths.push_back(path_of(monitor, snapshot->settings));
        return paths;
    }

    Result<AdvancedColour> advanced_colour(const DisplayPath& path) override {
        auto display = settings_of(path);
        if (!display) return fail(std::move(display.error()));
        // HDR counts as on only where it is also supported, so an "on" left in the file for a
        // display without support is reported as off.
        return AdvancedColour{display->hdr_supported, display->hdr_supported && display->hdr};
    }

    Result<double> sdr_white_nits(const DisplayPath& path) override {
        auto display = settings_of(path);
        if (!display) return fail(std::move(display.error()));
        return display->sdr_white_nits;
    }

    DisplayCallResult<void> set_advanced_colour(const DisplayPath& path, bool on) override {
        auto snapshot = take_snapshot();
        if (!snapshot) return std::unexpected(call_failure(kDisplayCallGeneralFailure, std::move(snapshot.error())));
        const auto* monitor = snapshot->by_number(path.target_id);
        if (!monitor) return std::unexpected(call_failure(kDisplayCallInvalidParameter, Error("the monitor is gone")));
        // Only switching on needs support; switching off is accepted for any monitor that is
        // present.
        if (on && !snapshot->settings.display(monitor->randr_name).hdr_supported)
            return std::unexpected(call_failure(
                kDisplayCallNotSupported, Error(fmt::format("the monitor has no HDR (\"hdr_supported\" is not set for {} in {})",
                                                            monitor->randr_name,
                                                            x11::display_settings_path().value_or("x11-displays.json").string()))));
        // Nothing is sent to the X server: the choice is stored, and advanced_colour reads it back
        // through its next snapshot.
        auto stored = x11::update_display_settings(monitor->randr_name, {.hdr = on, .refresh_hz = std::nullopt});
        if (!stored) return std::unexpected(call_failure(kDisplayCallGeneralFailure, std::move(stored.error())));
        return {};
    }

    DisplayCallResult<void> change_display_mode(std::string_view gdi_name, std::uint32_t width, std::uint32_t height,
                                                std::uint32_t refresh_hz) override {
        auto snapshot = take_snapshot();
        if (!snapshot) return std::unexpected(call_failure(kDisplayChangeFailed, std::move(snapshot.error())));
        const auto* monitor = snapshot->by_device_name(gdi_name);
        if (!monitor) return std::unexpected(call_failure(kDisplayChangeBadParam, Error("the monitor is gone")));
        constexpr std::uint32_t kLargest = 32767;  // X11 coordinates are 16-bit
        // This range check must come before the casts to int below, which could turn a huge value
        // into a negative one.
        if (width == 0 || height == 0 || width > kLargest || height > kLargest)
            return std::unexpected(call_failure(kDisplayChangeBadMode, Error(fmt::format("no mode of {}x{}", width, height))));
        // A call that keeps the size sends no resize, so an automatic monitor can still be given a
        // new refresh rate.
        const bool resize = int(width) != monitor->width || int(height) != monitor->height;
        if (resize && monitor->automatic)
            return std::unexpected(call_failure(
                kDisplayChangeBadMode, Error(fmt::format("the monitor {} is its output's own and keeps the output's mode",
                                                         monitor->randr_name))));
        // The size comes before the file, so a resize that the server refuses leaves the stored
        // rate as it was. If storing fails afterwards, the call reports failure but the new size
        // remains.
        if (resize) {
            auto resized = resize_monitor(*snapshot->connection, *monitor, int(width), int(height));
            if (!resized) return std::unexpected(call_failure(kDisplayChangeFailed, std::move(resized.error())));
        }
        // The rate is only recorded and the CRTC's mode is not touched. From then on
        // describe_monitor prefers this value to the one RandR measures.
        auto stored = x11::update_display_settings(monitor->randr_name, {.hdr = std::nullopt, .refresh_hz = refresh_hz});
        if (!stored) return std::unexpected(call_failure(kDisplayChangeFailed, std::move(stored.error())));
        return {};
    }

private:
    // Returns a copy, because the entry belongs to a snapshot that ends with this call. The lookup
    // goes by target id; the device name serves only for the message.
    Result<x11::DisplaySettings::Display> settings_of(const DisplayPath& path) {
        auto snapshot = take_snapshot();
        if (!snapshot) return fail(std::move(snapshot.error()));
        const auto* monitor = snapshot->by_number(path.target_id);
        if (!monitor) return fail("no display {}", path.gdi_name);
        return snapshot->settings.display(monitor->randr_name);
    }
};

}  // namespace

DisplaySystem& system_displays() {
    // Built on the first call, which C++ makes safe when several threads arrive at once. The
    // object has no fields, so callers share nothing through it but the server and the settings
    // file.
    static X11DisplaySystem system;
    return system;
}

}  // namespace corvane::platform

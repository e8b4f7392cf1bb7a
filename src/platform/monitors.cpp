/*
 * Builds the list of monitors from what a DisplaySystem reports, and later finds a listed
 * monitor's output again to capture it or change its settings. Listing walks the adapters, and the
 * outputs of each, by index until one comes back null. A Monitor records both indexes and the
 * device name: the indexes are a quick way back, while the name decides whether they still mean
 * the same display. The overloads without a DisplaySystem pass system_displays(). No list is kept
 * here, so each call sees the displays as they are at that moment.
 */
#include "corvane/platform/monitors.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace corvane::platform {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::uint32_t kDefaultDpi = 96;
constexpr std::uint32_t kLowestDpi = 48;
constexpr std::uint32_t kDefaultRefreshHz = 60;

// A prefix that occurs several times in a row is removed each time; a name without one is returned
// unchanged.
std::string without_device_prefix(std::string_view device_name) {
    while (device_name.starts_with(kDevicePrefix)) device_name.remove_prefix(kDevicePrefix.size());
    return std::string(device_name);
}

// Both an error and a null factory become a failure, so callers may dereference the factory once
// the result holds a value.
Result<std::unique_ptr<DisplayFactory>> open_factory(DisplaySystem& system) {
    auto factory = system.create_factory();
    if (!factory) return fail(std::move(factory.error()).context("no display list"));
    if (!*factory) return fail("no display list");
    return factory;
}

// GDI device name -> the monitor's own name, from the display configuration. A configuration
// that cannot be read gives no names: the displays are then named by their device names.
std::map<std::string, std::string> monitor_names(DisplaySystem& system) {
    std::map<std::string, std::string> names;
    auto paths = system.active_paths();
    if (!paths) return names;
    for (auto& path : *paths) {
        if (path.monitor_name.empty()) continue;
        // The first name for a device stays when several paths share it. Unnamed paths were
        // skipped above, so they cannot take the place of a named one.
        names.try_emplace(std::move(path.gdi_name), std::move(path.monitor_name));
    }
    return names;
}

// `listed_before` is how many monitors are already in the list; it only serves display_id's
// fallback.
Monitor monitor_of(const OutputDescription& output, const std::string& adapter_name, std::uint32_t adapter_index,
                   std::uint32_t output_index, std::size_t listed_before,
                   const std::map<std::string, std::string>& names) {
    Monitor monitor;
    monitor.device_name = output.device_name;
    monitor.adapter_name = adapter_name;
    monitor.left = output.left;
    monitor.top = output.top;
    monitor.right = output.right;
    monitor.bottom = output.bottom;
    monitor.rotation = output.rotation;
    monitor.adapter_index = adapter_index;
    monitor.output_index = output_index;
    // A DPI of 144 gives 1.5, an unknown one gives 1.0, and 30 is raised to 48 and gives 0.5, the
    // smallest scale possible.
    monitor.scale = std::max(output.effective_dpi.value_or(kDefaultDpi), kLowestDpi) / double(kDefaultDpi);
    monitor.primary = output.primary.value_or(false);
    monitor.id = display_id(output.device_name, listed_before);
    const auto named = names.find(output.device_name);
    monitor.name = named != names.end() ? named->second : without_device_prefix(output.device_name);
    // 0 and 1 stand for the hardware's default rate, which the system does not tell.
    const auto rate = output.refresh_hz.value_or(0);
    // An unknown rate was turned into 0 above, so it becomes 60 as well.
    monitor.refresh_hz = rate >= 2 ? rate : kDefaultRefreshHz;
    monitor.system_name = output.system_name.empty() ? output.device_name : output.system_name;
    monitor.shown_on = output.shown_on.empty() ? adapter_name : output.shown_on;
    return monitor;
}

// The attached output of this look whose device name is the given one.
std::optional<FoundOutput> search_by_device_name(const DisplayFactory& factory, std::string_view device_name) {
    // Looks through every adapter until the index runs out. An output that cannot be described is
    // passed over here, whereas list_monitors fails on it, since the one wanted may still follow.
    for (std::uint32_t a = 0;; ++a) {
        auto adapter = factory.adapter(a);
        if (!adapter) return std::nullopt;
        for (std::uint32_t o = 0;; ++o) {
            auto output = adapter->output(o);
            if (!output) break;
            const auto description = output->describe();
            if (description && description->attached_to_desktop && description->device_name == device_name)
                return FoundOutput{adapter, std::move(output), a, o};
        }
    }
}

}  // namespace

// The id is the number the device name ends in, provided the digits from the first one on run to
// the end: DISPLAY2 gives 2. DP-1-2 leaves "-2" unread, so it gets the fallback, as do a name
// without digits and a number too large for 32 bits. The third monitor listed would then be 1002.
std::uint32_t display_id(std::string_view device_name, std::size_t listed_before) {
    const auto fallback = static_cast<std::uint32_t>(1000 + listed_before);
    const auto first_digit = device_name.find_first_of("0123456789");
    if (first_digit == std::string_view::npos) return fallback;
    const auto digits = device_name.substr(first_digit);
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || end != digits.data() + digits.size()) return fallback;
    return id;
}

Result<std::vector<Monitor>> list_monitors(DisplaySystem& system) {
    // Read before the walk, and never a reason to fail: without names the monitors carry their
    // device names.
    const auto names = monitor_names(system);
    auto factory = open_factory(system);
    if (!factory) return fail(std::move(factory.error()));
    std::vector<Monitor> monitors;
    for (std::uint32_t a = 0;; ++a) {
        const auto adapter = (*factory)->adapter(a);
        if (!adapter) break;
        const auto adapter_description = adapter->describe();
        // An adapter or output that cannot be described fails the whole listing instead of leaving
        // a gap in it.
        if (!adapter_description) return fail(adapter_description.error());
        for (std::uint32_t o = 0;; ++o) {
            const auto output = adapter->output(o);
            if (!output) break;
            const auto description = output->describe();
            if (!description) return fail(description.error());
            // Detached outputs are left out but still counted by `o`, so output_index stays the
            // system's own. If output 0 is detached and 1 attached, the monitor gets index 1.
            if (!description->attached_to_desktop) continue;
            monitors.push_back(monitor_of(*description, adapter_description->description, a, o, monitors.size(), names));
        }
    }
    // Sorting comes last, so fallback ids follow the order of discovery and not the order of the
    // finished list.
    sort_monitors(monitors);
    return monitors;
}

Result<std::vector<Monitor>> list_monitors() { return list_monitors(system_displays()); }

void sort_monitors(std::vector<Monitor>& monitors) {
    // The primary monitor comes first, then left to right, then top to bottom; equal ones, such as
    // mirrored displays, keep the order they were found in.
    std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
        if (a.primary != b.primary) return a.primary;
        if (a.left != b.left) return a.left < b.left;
        return a.top < b.top;
    });
}

// The list is taken by value so that the match can be moved out of it. If several share the id,
// the first one wins.
std::optional<Monitor> take_display_with_id(std::vector<Monitor> monitors, std::uint32_t id) {
    const auto found = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.id == id; });
    if (found == monitors.end()) return std::nullopt;
    return std::move(*found);
}

Result<FoundOutput> find_display_output(DisplaySystem& system, const Monitor& monitor) {
    auto factory = open_factory(system);
    if (!factory) return fail(std::move(factory.error()));
    auto adapter = (*factory)->adapter(monitor.adapter_index);
    if (adapter) {
        auto output = adapter->output(monitor.output_index);
        if (output) {
            const auto description = output->describe();
            // The name must match before the indexes are believed; an output that cannot be
            // described falls through to the search by name.
            if (description && description->device_name == monitor.device_name)
                return FoundOutput{std::move(adapter), std::move(output), monitor.adapter_index, monitor.output_index};
        }
    }
    // The indexes name another output, or none, since displays came or went: capturing what
    // they name now would show a display the client did not choose.
    if (auto found = search_by_device_name(**factory, monitor.device_name)) return std::move(*found);
    // Reached only after the search by name failed too; the message depends on whether the
    // recorded adapter index still leads anywhere.
    if (!adapter) return fail("the display's adapter is gone");
    return fail("the display is gone");
}

Result<FoundOutput> find_display_output(const Monitor& monitor) { return find_display_output(system_displays(), monitor); }

// Gives none both when the configuration cannot be read and when no active path has this exact
// name, so callers cannot tell the two apart.
std::optional<DisplayPath> find_display_target(DisplaySystem& system, std::string_view gdi_name) {
    auto paths = system.active_paths();
    if (!paths) return std::nullopt;
    for (auto& path : *paths)
        if (path.gdi_name == gdi_name) return std::move(path);
    return std::nullopt;
}

std::optional<DisplayPath> find_display_target(std::string_view gdi_name) {
    return find_display_target(system_displays(), gdi_name);
}

Status set_hdr(DisplaySystem& system, const Monitor& monitor, bool on) {
    // The path is looked up afresh at each switch, because a Monitor holds only the device name
    // and not the path that set_advanced_colour needs.
    const auto path = find_display_target(system, monitor.device_name);
    if (!path) return fail("{} is gone", monitor.system_name);
    auto switched = system.set_advanced_colour(*path, on);
    if (switched) return {};
    return fail(std::move(switched.error().reason)
                    .context(fmt::format("could not turn HDR {} for {}", on ? "on" : "off", monitor.system_name)));
}

Status set_hdr(const Monitor& monitor, bool on) { return set_hdr(system_displays(), monitor, on); }

Status set_display_mode(DisplaySystem& system, const Monitor& monitor, std::uint32_t width, std::uint32_t height,
                        std::uint32_t refresh_hz) {
    // No lookup comes first: the device name goes straight to the system, and a display that has
    // gone shows up as its error.
    auto changed = system.change_display_mode(monitor.device_name, width, height, refresh_hz);
    if (changed) return {};
    return fail(std::move(changed.error().reason)
                    .context(fmt::format("the X server did not take {}x{} at {} Hz on {}", width, height, refresh_hz,
                                         monitor.system_name)));
}

Status set_display_mode(const Monitor& monitor, std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz) {
    return set_display_mode(system_displays(), monitor, width, height, refresh_hz);
}

Result<std::vector<DisplayAdapter>> list_adapters(DisplaySystem& system) {
    auto factory = open_factory(system);
    if (!factory) return fail(std::move(factory.error()));
    std::vector<DisplayAdapter> adapters;
    for (std::uint32_t a = 0;; ++a) {
        const auto adapter = (*factory)->adapter(a);
        if (!adapter) break;
        auto description = adapter->describe();
        if (!description) return fail(description.error());
        // Adapters without any output are listed too, and none is skipped, so a position in this
        // list equals the adapter's index in the same walk.
        adapters.push_back({std::move(description->description), description->luid});
    }
    return adapters;
}

Result<std::vector<DisplayAdapter>> list_adapters() { return list_adapters(system_displays()); }

}  // namespace corvane::platform

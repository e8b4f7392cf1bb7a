/*
 * Prints displays and encoders and switches a display's HDR state. The functions that take a
 * display system or encoder set do the work; the three command functions at the end hand them the
 * system's own, so the same code can run on substitutes. Failing to list monitors or adapters ends
 * a command with its error, whereas a missing HDR answer only changes the text.
 */
#include "program/display_commands.hpp"

#include <thread>

#include <fmt/format.h>

#include "corvane/host/media_commands.hpp"
#include "corvane/base/number_text.hpp"
#include "program/command_errors.hpp"
#include "video/encoder_list.hpp"

namespace corvane::host {

namespace {

// The wait between switching HDR and reading the state back, as the real command uses it;
// hdr_display takes it as a parameter.
constexpr auto kHdrSettle = std::chrono::milliseconds(1500);

// Looks up the monitor's target path by device name, then asks for its colour state. A failure of
// either step gives none, so callers have one "no answer" case to handle.
std::optional<platform::AdvancedColour> advanced_colour(platform::DisplaySystem& system, const platform::Monitor& monitor) {
    const auto path = platform::find_display_target(system, monitor.device_name);
    if (!path) return std::nullopt;
    auto colour = system.advanced_colour(*path);
    if (!colour) return std::nullopt;
    return *colour;
}

}  // namespace

std::string hdr_text(platform::DisplaySystem& system, const platform::Monitor& monitor) {
    const auto colour = advanced_colour(system, monitor);
    if (!colour) return {};
    if (colour->enabled) return ", HDR on";
    if (colour->supported) return ", HDR off";
    return {};
}

Status list_displays(platform::DisplaySystem& system, std::ostream& out) {
    auto monitors = platform::list_monitors(system);
    if (!monitors) return fail(std::move(monitors.error()));
    for (const auto& monitor : *monitors) {
        // Widened to 64 bits before subtracting, so that far-apart edges cannot overflow. A screen
        // left of the primary, from -1920 to 0, gives 1920.
        const std::int64_t width = std::int64_t{monitor.right} - monitor.left;
        const std::int64_t height = std::int64_t{monitor.bottom} - monitor.top;
        // Points are pixels divided by the scale: 3840x2160 px at 1.5 prints as 150 % and
        // 2560x1440 pt.
        out << fmt::format("{:>3}  {:<28} {}x{} px at ({}, {}), {:.0f} %, {:.0f}x{:.0f} pt, {} Hz{}{}{}\n", monitor.id,
                           monitor.name, width, height, monitor.left, monitor.top, monitor.scale * 100,
                           static_cast<double>(width) / monitor.scale, static_cast<double>(height) / monitor.scale,
                           monitor.refresh_hz, monitor.primary ? ", primary" : "",
                           monitor.rotation >= 2 ? ", rotated" : "", hdr_text(system, monitor));
        out << fmt::format("     {} on {} (adapter {}, output {})\n", monitor.system_name, monitor.shown_on,
                           monitor.adapter_index, monitor.output_index);
    }
    return {};
}

// The cast prints a negative high part as its 32 bits, so -1 gives ffffffff; padding keeps the low
// part at eight digits, as in 0:00001a2b.
std::string luid_text(platform::AdapterLuid luid) {
    return fmt::format("{:x}:{:08x}", static_cast<std::uint32_t>(luid.high), luid.low);
}

Status list_encoders(platform::HevcEncoders& encoders, platform::DisplaySystem& system, std::ostream& out) {
    // Both lists are asked for before a line is printed: a failure is said alone, not after
    // half a list.
    auto listed = list_memory_encoders(encoders, false);
    if (!listed) return fail(std::move(listed.error()));
    auto adapters = platform::list_adapters(system);
    if (!adapters) return fail(std::move(adapters.error()));
    for (auto& encoder : *listed) {
        const auto luid = encoder.activation->adapter_luid();
        out << fmt::format("{} {}{}\n", encoder.hardware ? "hardware" : "software", encoder.name,
                           luid ? fmt::format(" (adapter {})", luid_text(*luid)) : std::string());
    }
    for (const auto& adapter : *adapters) {
        std::string names;
        if (auto found = list_adapter_encoders(encoders, adapter.luid)) {
            for (const auto& encoder : *found) names += (names.empty() ? "" : ", ") + encoder.name;
        }
        out << fmt::format("adapter {} {}: {}\n", luid_text(adapter.luid), adapter.name,
                           names.empty() ? "no hardware HEVC encoder" : names);
    }
    return {};
}

// Checks both words before touching a display, then switches, waits and reads the state back.
// Words after the second are ignored.
Status hdr_display(Words args, platform::DisplaySystem& system, std::chrono::milliseconds settle, std::ostream& out) {
    if (args.size() < 2) return fail(hdr_display_usage_error());
    const auto id = parse_unsigned<std::uint32_t>(args[0]);
    if (!id || (args[1] != "on" && args[1] != "off")) return fail(hdr_display_usage_error());
    const bool on = args[1] == "on";

    auto monitors = platform::list_monitors(system);
    if (!monitors) return fail(std::move(monitors.error()));
    const auto monitor = platform::take_display_with_id(std::move(*monitors), *id);
    if (!monitor) return fail("no display {}", *id);
    if (auto set = platform::set_hdr(system, *monitor, on); !set) return set;
    std::this_thread::sleep_for(settle);
    const auto colour = advanced_colour(system, *monitor);
    // Reports what was read back and not what was asked for: a display that did not follow prints
    // the other state, and one without an answer "unknown".
    out << fmt::format("{} {}: HDR {}\n", monitor->id, monitor->name,
                       !colour ? "unknown" : colour->enabled ? "on" : "off");
    return {};
}

Status displays_command(std::ostream& out) { return list_displays(platform::system_displays(), out); }

Status encoders_command(std::ostream& out) {
    return list_encoders(*platform::system_hevc_encoders(), platform::system_displays(), out);
}

Status hdr_display_command(Words args, std::ostream& out) {
    return hdr_display(args, platform::system_displays(), kHdrSettle, out);
}

}  // namespace corvane::host

/*
 * Sets the size of the virtual display, or turns it off, and prints the monitor that results. The
 * driver is looked up before the words are read, so without one even a mistyped size gets the
 * driver's message. A size passes through split_size_text and parse_size_text, and a failure in
 * either gives the usage line.
 */
#include <cmath>

#include <fmt/format.h>

#include "corvane/host/media_commands.hpp"
#include "program/size_text.hpp"
#include "video/virtual_display.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kVirtualDisplayUsage = "virtual-display WIDTHxHEIGHT | off";
constexpr std::uint32_t kRefreshHz = 60;

}  // namespace

Status virtual_display_command(Words args, std::ostream& out) {
    const auto driver = find_virtual_display_driver();
    if (!driver) {
        // Whoever may change devices is only missing the driver: sending them to root would mislead.
        if (may_change_devices()) return fail("no Virtual Display Driver on this PC");
        return fail("no Virtual Display Driver, or not allowed to change devices (run as root)");
    }
    if (args.empty()) return fail(std::string(kVirtualDisplayUsage));
    if (args[0] == "off") return virtual_display_off(*driver);

    const auto parts = split_size_text(args[0]);
    const auto size = parts ? parse_size_text(*parts) : std::nullopt;
    if (!size) return fail(std::string(kVirtualDisplayUsage));
    auto monitor = set_virtual_display_size(*driver, size->width, size->height, kRefreshHz);
    if (!monitor) return fail(std::move(monitor.error()));
    // The size is worked out from the monitor's edges, not from the words: left -1920 and right 0
    // give 1920, widened first so the subtraction cannot overflow. A scale of 1.25 prints as 125
    // %.
    out << fmt::format("{} {}: {}x{} px at ({}, {}), {} %\n", monitor->id, monitor->name,
                       std::int64_t{monitor->right} - monitor->left, std::int64_t{monitor->bottom} - monitor->top,
                       monitor->left, monitor->top, std::llround(monitor->scale * 100));
    return {};
}

}  // namespace corvane::host

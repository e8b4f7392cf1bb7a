/*
 * Finds the installed driver by reading what pnputil and reg print, then switches its monitor on
 * at a wanted size or off again. The VirtualDisplayDriver from find_virtual_display_driver is what
 * the other steps take. The parsers and with_client_size work on text alone and touch neither
 * files nor devices. A marker file in the driver's folder is the state that outlives a process:
 * set_virtual_display_size writes it before the restart, and a disable that succeeds removes it.
 * clear_leftover_virtual_display acts on that marker alone, so it must run before this process
 * turns on a display of its own.
 */
#include "video/virtual_display.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/system_tools.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kVirtualDisplayLog = "corvane::virtual_display";

// The full path in the system's tool folder, so that no search path decides which pnputil or reg
// runs.
std::filesystem::path system_tool(std::string_view tool) {
    return platform::system_tool_folder() / platform::executable_file_name(tool);
}

// Each line of a tool's output, the line feed and a carriage return before it taken off.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    // A last line without a line feed is visited too, and a line feed at the very end adds no
    // empty line: "a\r\nb\n" gives "a" and "b". The visitor returns false to stop early.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!visit(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Only a tool that could not be run is an error. The exit code is not looked at, so callers must
// judge by whether the text holds what they look for.
Result<std::string> run_tool(std::string_view tool, std::vector<std::string> args) {
    platform::ProcessCommand command{.program = system_tool(tool), .args = std::move(args), .no_window = true};
    auto output = platform::run_process_for_output(command);
    if (!output) return fail(std::move(output.error()));
    return utf8_lossy(output->standard_output);
}

// One error for each piece of the settings text that with_client_size needs and cannot find.
Error settings_not_as_expected() { return Error("the driver's settings are not as expected"); }

}  // namespace

std::optional<std::string> virtual_display_instance(std::string_view pnputil_output) {
    constexpr std::string_view kInstance = "Instance ID:";
    constexpr std::string_view kDescription = "Device Description:";
    std::optional<std::string> instance;
    std::optional<std::string> found;
    // Kept apart from the found id because a matching description with no id line before it ends
    // the search as well, with nothing found.
    bool ended = false;
    for_each_line(pnputil_output, [&](std::string_view raw) {
        const auto line = trim_ascii_whitespace(raw);
        if (line.starts_with(kInstance)) {
            // Each id line replaces the one before. With device A described as something else and
            // then device B as the driver, the id held when the description matches is B's.
            instance = std::string(trim_ascii_whitespace(line.substr(kInstance.size())));
        } else if (line.starts_with(kDescription) &&
                   trim_ascii_whitespace(line.substr(kDescription.size())) == kVirtualDisplayDescription) {
            found = instance;
            ended = true;
        }
        return !ended;
    });
    return found;
}

std::filesystem::path virtual_display_folder(std::string_view reg_output) {
    constexpr std::string_view kValue = "VDDPATH";
    constexpr std::string_view kType = "REG_SZ";
    std::optional<std::string> folder;
    for_each_line(reg_output, [&](std::string_view raw) {
        const auto line = trim_ascii_whitespace(raw);
        if (!line.starts_with(kValue)) return true;
        // For "VDDPATH    REG_SZ    D:\VDD" this leaves "REG_SZ    D:\VDD", and taking off the
        // type and the blanks leaves "D:\VDD". Blanks inside the folder's name are kept.
        auto value = trim_ascii_whitespace(line.substr(kValue.size()));
        while (value.starts_with(kType)) value.remove_prefix(kType.size());
        folder = std::string(trim_ascii_whitespace(value));
        return false;
    });
    if (!folder || folder->empty()) return std::filesystem::path(std::string(kDefaultDriverFolder));
    return std::filesystem::path(*folder);
}

// Works on a copy and returns it only when every step succeeded, so a text of unexpected shape
// never leads to a half-changed file. Each position is searched for anew after an edit, because
// the edits move what follows.
Result<std::string> with_client_size(std::string_view settings, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t refresh_hz) {
    std::string text(settings);
    const auto count = text.find("<count>");
    if (count == std::string::npos) return std::unexpected(settings_not_as_expected());
    const auto count_value = count + std::string_view("<count>").size();
    const auto count_end = text.find("</count>", count_value);
    if (count_end == std::string::npos) return std::unexpected(settings_not_as_expected());
    text.replace(count_value, count_end - count_value, "1");

    // The entry of an earlier call goes first, from its marker to the end of its resolution
    // element. Calls for 1280 x 720 and then 1600 x 900 therefore leave only the second marked
    // entry, and the user's own entries stay.
    if (const auto marked = text.find(kClientSizeMarker); marked != std::string::npos) {
        constexpr std::string_view kEntryEnd = "</resolution>";
        const auto entry_end = text.find(kEntryEnd, marked);
        if (entry_end == std::string::npos) return std::unexpected(settings_not_as_expected());
        text.erase(marked, entry_end + kEntryEnd.size() - marked);
    }

    constexpr std::string_view kList = "<resolutions>";
    const auto list = text.find(kList);
    if (list == std::string::npos) return std::unexpected(settings_not_as_expected());
    const auto entry = fmt::format(
        "\n        {}<resolution><width>{}</width><height>{}</height><refresh_rate>{}</refresh_rate></resolution>",
        kClientSizeMarker, width, height, refresh_hz);
    text.insert(list + kList.size(), entry);
    return text;
}

// For accounts other than the system's, the service manager is opened just to see whether that
// works; nothing is done with it.
bool may_change_devices() { return platform::is_system_account() || platform::open_service_manager(); }

std::optional<VirtualDisplayDriver> find_virtual_display_driver() {
    // Restarting a device needs administrator rights; without them there is no driver to use.
    if (!may_change_devices()) return std::nullopt;

    const auto devices = run_tool("pnputil", {"/enum-devices", "/class", "Display"});
    if (!devices) return std::nullopt;
    auto instance = virtual_display_instance(*devices);
    if (!instance) return std::nullopt;

    const auto value = run_tool("reg", {"query", std::string(kVirtualDisplayKey), "/v", "VDDPATH"});
    // A failed query is handled like a missing value and gives the default folder. The look for
    // the settings file below then decides whether the folder is really the driver's.
    auto folder = virtual_display_folder(value ? std::string_view(*value) : std::string_view{});
    std::error_code error;
    if (!std::filesystem::exists(folder / kDriverSettingsFile, error)) return std::nullopt;
    return VirtualDisplayDriver{.instance_id = std::move(*instance), .folder = std::move(folder)};
}

Status run_pnputil(const VirtualDisplayDriver& driver, std::string_view verb) {
    platform::ProcessCommand command{
        .program = system_tool("pnputil"), .args = {std::string(verb), driver.instance_id}, .no_window = true};
    auto output = platform::run_process_for_output(command);
    if (!output) return fail(output.error().context("pnputil did not run"));
    // The tool's own output becomes the error text, since the exit code alone would not tell what
    // went wrong.
    if (output->exit_code != 0) {
        return fail("pnputil {} {}: {}", verb, driver.instance_id,
                    trim_ascii_whitespace(utf8_lossy(output->standard_output)));
    }
    return {};
}

Result<platform::Monitor> set_virtual_display_size(const VirtualDisplayDriver& driver, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t refresh_hz,
                                                   const VirtualDisplayTimes& times) {
    const auto settings_path = driver.folder / kDriverSettingsFile;
    auto settings = platform::read_file_if_present(settings_path);
    // A missing file arrives as a success without a value. It and text that is not UTF-8 are
    // turned into errors here, so that the one return below can add the path to every kind of
    // failure.
    if (settings && !*settings) {
        settings = std::unexpected(platform::system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    } else if (settings && !is_valid_utf8(**settings)) {
        settings = std::unexpected(Error("the file is not UTF-8 text"));
    }
    if (!settings) return fail(settings.error().context(fmt::format("could not read {}", settings_path.string())));

    auto changed = with_client_size(**settings, width, height, refresh_hz);
    if (!changed) return std::unexpected(std::move(changed.error()));
    auto temporary = settings_path;
    // Swaps only the last extension, which gives vdd_settings.xml.corvane beside the real file.
    temporary.replace_extension(".xml.corvane");
    if (auto written = platform::replace_file(settings_path, temporary, *changed); !written) {
        return fail(written.error().context(fmt::format("could not write {}", settings_path.string())));
    }

    // The marker must be there before the device is enabled. If the host ends at any point after
    // that, or a later step here fails, the next clear_leftover_virtual_display still knows there
    // is a display to take away.
    if (auto marked = platform::replace_file(driver.folder / kDisplayOnMarker,
                                             driver.folder / (std::string(kDisplayOnMarker) + ".corvane"), "");
        !marked) {
        return std::unexpected(std::move(marked.error()));
    }

    (void)run_pnputil(driver, "/disable-device");
    // The disable's result is dropped because the device may be off already, as
    // virtual_display_off leaves it. The enable after the pause decides whether the restart
    // worked.
    std::this_thread::sleep_for(times.restart_pause);
    if (auto enabled = run_pnputil(driver, "/enable-device"); !enabled) return std::unexpected(std::move(enabled.error()));

    std::optional<platform::Monitor> monitor;
    const auto start = std::chrono::steady_clock::now();
    // With the default times this looks about every 200 ms for 8 seconds, some 40 times at most. A
    // listing that fails counts as the monitor not being there yet.
    while (std::chrono::steady_clock::now() - start < times.monitor_wait) {
        if (auto monitors = platform::list_monitors()) {
            for (auto& candidate : *monitors) {
                if (candidate.name == kVirtualMonitorName) {
                    monitor = std::move(candidate);
                    break;
                }
            }
        }
        if (monitor) break;
        std::this_thread::sleep_for(times.monitor_poll);
    }
    if (!monitor) return fail("the driver's monitor did not come");

    if (auto mode = platform::set_display_mode(*monitor, width, height, refresh_hz); !mode) {
        return std::unexpected(std::move(mode.error()));
    }
    std::this_thread::sleep_for(times.mode_settle);
    // The record in hand was listed before the mode was set, so the monitor is looked up again by
    // its id. If that finds nothing, the earlier record is returned rather than an error, as the
    // mode itself was accepted.
    if (auto monitors = platform::list_monitors()) {
        if (auto again = platform::take_display_with_id(std::move(*monitors), monitor->id)) return *again;
    }
    return *monitor;
}

Status virtual_display_off(const VirtualDisplayDriver& driver) {
    auto disabled = run_pnputil(driver, "/disable-device");
    // A failed disable keeps the marker, so that a later clear_leftover_virtual_display tries
    // again.
    if (disabled) {
        std::error_code ignored;
        std::filesystem::remove(driver.folder / kDisplayOnMarker, ignored);
    }
    return disabled;
}

void clear_leftover_virtual_display(const VirtualDisplayDriver& driver) {
    std::error_code error;
    // A marker that cannot be looked at counts as absent, and the device is left alone.
    if (!std::filesystem::exists(driver.folder / kDisplayOnMarker, error)) return;
    if (auto disabled = run_pnputil(driver, "/disable-device"); !disabled) {
        log::warn(kVirtualDisplayLog, "virtual display: could not take away the one an earlier host left: {}", disabled.error());
        return;
    }
    std::filesystem::remove(driver.folder / kDisplayOnMarker, error);
    log::info(kVirtualDisplayLog, "virtual display: the one an earlier host left is gone");
}

}  // namespace corvane::host

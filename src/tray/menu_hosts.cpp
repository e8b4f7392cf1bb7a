/*
 * Settles on a folder from the window's words, then reads and parses the host list there; a step
 * that fails ends in an empty list, so a caller cannot tell a failure from having no hosts.
 */
#include "menu_hosts.hpp"

#include <algorithm>
#include <filesystem>

#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"

namespace corvane::tray {

namespace {

// A "--state" that comes last, with no word after it, counts as not given and falls through to the
// roaming folder.
std::optional<std::filesystem::path> client_folder(std::span<const std::string> window_args) {
    const auto state = std::ranges::find(window_args, std::string_view("--state"));
    if (state != window_args.end() && std::next(state) != window_args.end()) return std::filesystem::path(*std::next(state));
    auto app_data = platform::known_folder(platform::KnownFolder::RoamingAppData);
    if (!app_data) return std::nullopt;
    return *app_data / "Corvane" / "client";
}

}  // namespace

std::vector<client::HostEntry> read_menu_hosts(std::span<const std::string> window_args) {
    const auto folder = client_folder(window_args);
    if (!folder) return {};
    const auto text = platform::read_file_if_present(*folder / "hosts.json");
    if (!text || !*text) return {};
    auto hosts = client::parse_host_list(**text);
    if (!hosts) return {};
    return std::move(*hosts);
}

}  // namespace corvane::tray

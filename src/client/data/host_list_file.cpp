/*
 * Loads the list of paired hosts from its JSON file and writes it back. Loading has no error
 * result: a failure comes back as an empty list with a notice for the user. Where the unread file
 * stays in place, `writable` is false, and since `save_host_list` does not look at that flag, its
 * callers must.
 */
#include "corvane/client/host_list_file.hpp"

#include "corvane/base/log.hpp"

namespace corvane::client {

namespace {

constexpr std::string_view kAppLog = "corvane_client::app";

}  // namespace

LoadedHosts load_host_list(const ClientFiles& files) {
    const auto bytes = files.read_file_if_present(kHostListFile);
    if (!bytes) {
        log::error(kAppLog, "{}; it is left as it is and the list is not saved over it", bytes.error());
        return LoadedHosts{
            .hosts = {},
            .notice = fmt::format("The list of paired hosts could not be read ({}). It is left as it is: hosts "
                                  "paired now are not remembered.",
                                  bytes.error()),
            .writable = false,
        };
    }
    // The outer failure above is a read error; an empty inner value is merely an absent file, so
    // there is no notice.
    if (!*bytes) return {};
    auto hosts = parse_host_list(**bytes);
    if (hosts) return LoadedHosts{.hosts = std::move(*hosts), .notice = std::nullopt};

    log::error(kAppLog, "{} cannot be read: {}", kHostListFile, hosts.error());
    const auto aside = files.set_aside(kHostListFile);
    if (!aside) {
        return LoadedHosts{
            .hosts = {},
            .notice = fmt::format("The list of paired hosts could not be read. It could not be set aside ({}), so it "
                                  "is left as it is: hosts paired now are not remembered.",
                                  aside.error()),
            .writable = false,
        };
    }
    // The unreadable file has been set aside by now, so `writable` is not turned off as in the two
    // failures above.
    return LoadedHosts{
        .hosts = {},
        .notice = fmt::format("The list of paired hosts could not be read. It is kept as {}.unreadable. Pair the "
                              "hosts again.",
                              kHostListFile),
    };
}

std::expected<void, PlatformError> save_host_list(const ClientFiles& files, std::span<const HostEntry> hosts) {
    auto written = files.write_file(kHostListFile, host_list_to_json(hosts));
    if (!written) log::error(kAppLog, "could not save the list of hosts: {}", written.error());
    return written;
}

}  // namespace corvane::client

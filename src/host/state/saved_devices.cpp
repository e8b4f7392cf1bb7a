#include "corvane/host/saved_devices.hpp"

#include "corvane/base/json_document.hpp"
#include "corvane/base/log.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::host {

namespace {

Result<SavedDevice> saved_device_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "a paired device");
    SavedDevice device{
        .device_id = reader.string("device_id"),
        .name = reader.string("name"),
        .paired_at = reader.optional_integer<std::uint64_t>("paired_at"),
    };
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return device;
}

json::Value saved_device_to_json(const SavedDevice& device) {
    json::Value value = json::Value::object();
    value["device_id"] = device.device_id;
    value["name"] = device.name;
    if (device.paired_at) value["paired_at"] = *device.paired_at;
    return value;
}

constexpr std::string_view kHostLog = "vererav::host";

std::filesystem::path aside_path(const std::filesystem::path& path) {
    auto aside = path;
    aside += kUnreadableSuffix;
    return aside;
}

// Moves a file that holds no valid list out of the way, replacing an older one moved aside.
Status set_aside(const std::filesystem::path& path) {
    std::error_code code;
    std::filesystem::rename(path, aside_path(path), code);
    if (code) {
        return fail(platform::system_error(code).context(fmt::format("could not set {} aside", path.string())));
    }
    return {};
}

// A file whose bytes are not a list: it is moved aside, so that the fresh list that follows
// never overwrites the pairings it may still hold, and said so in the log.
Status set_aside_damaged(const std::filesystem::path& path, const Error& why) {
    auto moved = set_aside(path);
    if (moved) {
        log::error(kHostLog, "paired devices: {} could not be read ({}); it is kept as {} and the list starts empty",
                   path.string(), why, aside_path(path).string());
    } else {
        log::error(kHostLog, "paired devices: {} could not be read ({}) and {}", path.string(), why,
                   moved.error());
    }
    return moved;
}

}  // namespace

Result<std::vector<SavedDevice>> parse_saved_devices(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!document->is_array()) return fail("invalid type: expected a list of paired devices");
    std::vector<SavedDevice> devices;
    devices.reserve(document->size());
    for (const auto& entry : *document) {
        auto device = saved_device_from_json(entry);
        if (!device) return std::unexpected(std::move(device.error()));
        devices.push_back(std::move(*device));
    }
    return devices;
}

std::string saved_devices_text(const std::vector<SavedDevice>& devices) {
    json::Value list = json::Value::array();
    for (const auto& device : devices) list.push_back(saved_device_to_json(device));
    return json::pretty_text(list);
}

std::vector<SavedDevice> load_saved_devices(const std::filesystem::path& folder, std::string_view name) {
    const auto path = join_path(folder, name);
    const auto bytes = platform::read_file_if_present(path);
    if (!bytes) {
        // The file may be sound (no access now, a passing I/O fault): it stays where it is, and
        // a save refuses to replace what it cannot read.
        log::error(kHostLog, "paired devices: {} could not be read ({}); the list starts empty", path.string(),
                   bytes.error());
        return {};
    }
    if (!*bytes) return {};
    auto devices = parse_saved_devices(**bytes);
    if (!devices) {
        (void)set_aside_damaged(path, devices.error());
        return {};
    }
    return std::move(*devices);
}

Status save_saved_devices(const std::filesystem::path& folder, std::string_view name,
                          const std::vector<SavedDevice>& devices) {
    const auto path = join_path(folder, name);
    const auto old = platform::read_file_if_present(path);
    if (!old) {
        return fail(Error(old.error()).context(fmt::format("{} could not be read, so it is not replaced", path.string())));
    }
    if (*old) {
        if (auto parsed = parse_saved_devices(**old); !parsed) {
            if (auto moved = set_aside_damaged(path, parsed.error()); !moved) return moved;
        }
    }
    auto temporary = path;
    temporary += ".tmp";
    return platform::replace_file(path, temporary, saved_devices_text(devices));
}

SavedDevicesUpdate update_saved_devices(const std::filesystem::path& folder, std::string_view name,
                                        const std::function<bool(std::vector<SavedDevice>&)>& change) {
    const auto path = join_path(folder, name);
    auto lock_path = path;
    lock_path += kLockSuffix;
    const auto lock = platform::FileLock::lock(lock_path);

    // Without the lock the list is still read and changed, for a caller that goes on with it in
    // memory, but never written: an unlocked write could undo another process's change.
    SavedDevicesUpdate update;
    update.devices = load_saved_devices(folder, name);
    update.changed = change(update.devices);
    if (!lock) {
        update.saved = fail(lock.error());
    } else if (update.changed) {
        update.saved = save_saved_devices(folder, name, update.devices);
        if (update.saved) {
            const std::string written = saved_devices_text(update.devices);
            std::error_code code;
            const auto time = std::filesystem::last_write_time(path, code);
            if (!code) update.modified = FileStamp{.written = time, .size = written.size(), .digest = bytes_digest(written)};
            return update;
        }
    }
    update.modified = file_stamp(path);
    return update;
}

}  // namespace corvane::host

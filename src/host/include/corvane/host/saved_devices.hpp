#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/host/saved_device.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

// One JSON array of SavedDevice followed only by JSON white space. Any malformed entry refuses
// the whole list.
Result<std::vector<SavedDevice>> parse_saved_devices(std::string_view text);

// The file's text: the list in its order, two spaces in per level, `paired_at` left out when
// unknown, "[]" for an empty list, no line end after the closing bracket.
std::string saved_devices_text(const std::vector<SavedDevice>& devices);

// The suffix of the file a damaged list is moved to, so that a fresh list never overwrites it.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// The name of the paired devices' list in the host's state folder.
inline constexpr std::string_view kPairedFile = "paired.json";

// The list kept in the file `name` ("paired.json") of the folder. A missing file is an empty
// list. A file that cannot be read or holds no valid list is logged and moved aside to the name
// with ".unreadable" appended before the empty list is given, so the next save cannot overwrite
// the pairings it may still hold.
std::vector<SavedDevice> load_saved_devices(const std::filesystem::path& folder, std::string_view name);

// Writes the list to the name with ".tmp" appended, flushed to the disk, then renames it over the
// file, so a crash leaves either the old or the new list. A damaged file in the way is moved
// aside first, as `load_saved_devices` does; when that fails, nothing is written.
Status save_saved_devices(const std::filesystem::path& folder, std::string_view name,
                          const std::vector<SavedDevice>& devices);

// The suffix of the lock file beside the list ("paired.json.lock").
inline constexpr std::string_view kLockSuffix = ".lock";

// What one change of the list through update_saved_devices came to.
struct SavedDevicesUpdate {
    // The list after the change: what the file now holds, or what it would hold when it could
    // not be saved.
    std::vector<SavedDevice> devices;
    // The change said it changed the list; only then is the list written.
    bool changed = false;
    // The write, when there was one; or why the list could not be locked, in which case nothing
    // is written.
    Status saved;
    // The file's stamp when the lock was given up (none when it cannot be read), so a caller
    // that watches the file does not take its own write for another process's. After a write
    // its size and digest are those of the bytes written, so an edit that lands before the stamp
    // is taken still shows as a change.
    std::optional<FileStamp> modified;
};

// Changes the list in the file `name` of the folder: takes the lock on the file `name` with
// ".lock" appended (waiting for any other holder), loads the list as load_saved_devices does,
// lets `change` alter it (it answers whether it did), saves it when changed, and gives the lock
// up. Every process that changes the list does it through here, so two changes made at once
// both stand: a device one process forgot cannot come back with another's write.
SavedDevicesUpdate update_saved_devices(const std::filesystem::path& folder, std::string_view name,
                                        const std::function<bool(std::vector<SavedDevice>&)>& change);

}  // namespace corvane::host

#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "state/saved_device.hpp"

namespace corvane::host {

// One JSON array of SavedDevice followed only by JSON white space. Any malformed entry refuses
// the whole list.
Result<std::vector<SavedDevice>> parse_saved_devices(std::string_view text);

// The file's text: the list in its order, two spaces in per level, `paired_at` left out when
// unknown, "[]" for an empty list, no line end after the closing bracket.
std::string saved_devices_text(const std::vector<SavedDevice>& devices);

// The suffix of the file a damaged list is moved to, so that a fresh list never overwrites it.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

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

}  // namespace corvane::host

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/host/saved_device.hpp"

namespace corvane::host {

// One JSON array of SavedDevice followed only by JSON white space. Any malformed entry refuses
// the whole list.
Result<std::vector<SavedDevice>> parse_saved_devices(std::string_view text);

// The file's text: the list in its order, two spaces in per level, `paired_at` left out when
// unknown, "[]" for an empty list, no line end after the closing bracket.
std::string saved_devices_text(const std::vector<SavedDevice>& devices);

}  // namespace corvane::host

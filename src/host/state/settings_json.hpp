#pragma once

#include "corvane/base/json_document.hpp"
#include "state/settings.hpp"

namespace corvane::host {

// The Settings object with its three members in order; where it stands inside a command or a
// snapshot it is written compact with the rest of the record.
json::Value settings_to_json(const Settings& settings);

// A Settings object, read by the rules of "settings.json".
Result<Settings> settings_from_json(const json::Value& value);

}  // namespace corvane::host

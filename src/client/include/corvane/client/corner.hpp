#pragma once

#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// The screen corner that the window was last put away in, kept in put-away.json so that the next
// put-away goes to the same place.
namespace corvane::client {

struct Corner {
    std::string monitor{};  // the device name of the monitor
    bool right = false;     // at the right edge (else the left)
    bool bottom = false;    // at the bottom edge (else the top)
    friend bool operator==(const Corner&, const Corner&) = default;
};

// Reads put-away.json: one Corner as a JSON object (keys in any order, unknown ones skipped) or
// an array of its three values, with only white space around it.
Result<Corner> parse_corner(std::string_view text);

// The compact form: {"monitor":"...","right":true,"bottom":false}.
std::string corner_to_json(const Corner& corner);

}  // namespace corvane::client

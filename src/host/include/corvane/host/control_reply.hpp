#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/host/snapshot.hpp"

namespace corvane::host {

// The one answer of the host's control pipe: its state and, when the command failed or was
// refused, the reason.
struct Reply {
    std::optional<std::string> error{};
    Snapshot state{};

    friend bool operator==(const Reply&, const Reply&) = default;
};

// Compact JSON without a line end: `error` when present, then `state`.
std::string write_reply(const Reply& reply);

// One reply line: one Reply object followed only by JSON white space. `error` absent or null is
// none; `state` is required.
Result<Reply> parse_reply(std::string_view text);

}  // namespace corvane::host

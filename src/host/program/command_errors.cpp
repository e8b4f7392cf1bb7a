/*
 * Builds the usage line for hdr-display and wraps a link error's text in a start failure.
 */
#include "program/command_errors.hpp"

#include <fmt/format.h>

namespace corvane::host {

Error hdr_display_usage_error() { return Error("hdr-display ID on|off"); }

Error host_start_error(const link::ConnectError& error) {
    return Error(fmt::format("the host could not start: {}", error));
}

}  // namespace corvane::host

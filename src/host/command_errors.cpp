/*
 * Makes the usage error of the hdr-display command, ID then on|off.
 */
#include "corvane/host/command_errors.hpp"

namespace corvane::host {

Error hdr_display_usage_error() { return Error("hdr-display ID on|off"); }

}  // namespace corvane::host

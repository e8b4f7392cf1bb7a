#pragma once

#include "corvane/base/error.hpp"
#include "corvane/link/connect_error.hpp"

// Errors that several commands return.
namespace corvane::host {

// The hdr-display command's answer to bad words.
Error hdr_display_usage_error();

// The host's start failing on the link's error, shown by its text: "the host could not start: {}"
// (no cause).
Error host_start_error(const link::ConnectError& error);

}  // namespace corvane::host

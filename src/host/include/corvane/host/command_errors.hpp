#pragma once

#include <fmt/format.h>

#include "corvane/base/error.hpp"

// Errors that several commands return.
namespace corvane::host {

// The hdr-display command's answer to bad words.
Error hdr_display_usage_error();

// The host's start failing on the link's error, shown inline: "the host could not start: {}".
template <class LinkError>
Error host_start_error(const LinkError& error) {
    return Error(fmt::format("the host could not start: {}", error));
}

}  // namespace corvane::host

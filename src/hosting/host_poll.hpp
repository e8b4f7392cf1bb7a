#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/hosting/hosting_services.hpp"
#include "hosting_shared.hpp"

// Finding the host on this PC and asking it for its state.
namespace corvane::hosting {

// An environment variable's value when it is set, text and not empty.
std::optional<std::string> env_text(std::string_view name);

// The pipe named by CORVANE_HOST_PIPE when it is one a host could have: at least 11 bytes,
// "CorvaneHost" first, and only '-', digits and ASCII letters, so that the name can never
// reach outside the folder of pipes. None otherwise.
std::optional<std::string> valid_host_pipe(std::string_view name);

// Where this program's file stands: 0 the service's installed program, 1 a copy named like it
// elsewhere (or one that cannot be placed), 2 a file of another name.
std::uint8_t running_copy_kind(const HostingServices& services);

// The part of the host's answer that the window shows.
HostSummary summary_from(const HostFacts& facts);

// Asks the host on this PC for its state and publishes what it learned; wakes the window when
// the view changed. Every failure ends in NotAnswering (a host holds the pipe and is silent),
// NotRunning or ServiceUnreachable.
void poll_host_state(HostingShared& shared);

}  // namespace corvane::hosting

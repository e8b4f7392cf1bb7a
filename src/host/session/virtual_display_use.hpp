#pragma once

#include <cstdint>

#include "corvane/base/error.hpp"
#include "corvane/platform/monitors.hpp"

// The PC has one Virtual Display Driver with one monitor, and sessions overlap (a new client's
// session starts while the one it replaces ends). Every session's use of the driver goes through
// one process-wide lock, so that edits of the driver's settings file never race, and the display
// belongs to the session that last gave it a size: only that session's end, or its client,
// turns it off.
namespace corvane::host {

struct HostSession;

// Gives the driver's display the size for this session, which becomes its owner (also when the
// change fails half-way: the device may be on). Blocks for as long as the driver takes.
Result<platform::Monitor> size_virtual_display(HostSession& session, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t refresh_hz);

// Turns the driver's display off when this session owns it, or when no live session does;
// success without a change while another session owns it.
Status release_virtual_display(HostSession& session);

}  // namespace corvane::host

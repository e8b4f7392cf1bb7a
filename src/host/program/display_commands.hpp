#pragma once

#include <chrono>
#include <ostream>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/display_system.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "corvane/platform/monitors.hpp"

// The display and encoder listings, on a given display system and set of encoders.
namespace corvane::host {

// ", HDR on", ", HDR off" (supported, not on) or nothing (no path, no answer, not supported).
std::string hdr_text(platform::DisplaySystem& system, const platform::Monitor& monitor);

Status list_displays(platform::DisplaySystem& system, std::ostream& out);

// "{high:x}:{low:08x}", the high part as its 32 bits.
std::string luid_text(platform::AdapterLuid luid);

Status list_encoders(platform::HevcEncoders& encoders, platform::DisplaySystem& system, std::ostream& out);

// `settle` is how long the display gets to follow before its state is read back.
Status hdr_display(Words args, platform::DisplaySystem& system, std::chrono::milliseconds settle, std::ostream& out);

}  // namespace corvane::host

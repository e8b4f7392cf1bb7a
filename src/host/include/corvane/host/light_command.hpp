#pragma once

#include <ostream>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

namespace corvane::host {

// The hidden command "light DISPLAY [X,Y ...]" on this machine's displays: prints how bright the
// display is, in nits, at the points given and at its brightest spot.
Status light_command(Words args, std::ostream& out);

}  // namespace corvane::host

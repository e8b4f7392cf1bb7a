#pragma once

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

namespace corvane::tray {

// The `tray` command, given the words after "tray": the notification-area presence of one host
// (or one of the one-shot uses), fed by the host's state over its control pipe. Returns once the
// tray window is gone; an error before then ends the command.
Status tray_main(Words words);

}  // namespace corvane::tray

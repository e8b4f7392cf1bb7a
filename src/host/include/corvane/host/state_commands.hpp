#pragma once

#include <ostream>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// The one-shot commands on the host's state, for its owner at a console. Each takes the words
// after its command word and writes its messages to `out`, one a line.
namespace corvane::host {

// `devices [--state DIR]`: the paired devices of paired.json, "{id}  {name}" each, then those the
// running host holds but could not save, each followed by the host's note of why on a line of
// its own, indented by two blanks; or "No paired devices. Start the host with --pair to add one."
Status list_devices(Words args, std::ostream& out);

// `forget NAME-OR-ID [--state DIR]`: removes every paired device whose name or id is the word
// exactly, under the list's lock (a running host changes the list too); a running host drops
// the device when it sees the file change. A device the running host holds without having saved
// it is forgotten by that host, over its pipe.
Status forget_device(Words args, std::ostream& out);

// `privacy [--cover-screens on|off] [--lock-when-ended on|off] [--idle-minutes N] [--state DIR]`:
// shows the running host's privacy settings or has the host change them, over its control pipe.
Status privacy_command(Words args, std::ostream& out);

// `wake-key [--service URL] [--ask] [--state DIR]`: what a wake key for this PC listens on and,
// with --ask, asks the signalling service to wake this PC through the wake keys listening.
Status wake_key_command(Words args, std::ostream& out);

}  // namespace corvane::host

#pragma once

#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

// The device's identity from "identity.bin" in the state folder, whose whole content is the
// 32-byte identity secret under data protection: for the machine when the folder is the
// service's shared one, else for the user. A missing file gives a new identity, stored before
// it is given. An existing file that cannot be turned back or does not hold 32 bytes is never
// replaced: the error names it ("{} belongs to another user or is damaged", "... another PC ..."
// for the machine's, or the path
// followed by the identity error) and the file stays as it is.
Result<link::Identity> load_identity(const StateDir& folder);

// The identity stored in the folder, none when it holds no "identity.bin"; never makes one, for
// the processes that look for a host's identity without being that host. Fails as
// load_identity does on a file it cannot read.
Result<std::optional<link::Identity>> find_identity(const StateDir& folder);

}  // namespace corvane::host

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/base/error.hpp"

// Why the service's host last ended by itself, as the service notes it for those who cannot ask
// a host that does not run: the tray, the window and `install`. Windows lets every user read a
// service's status; Linux keeps the note in a file of the machine's runtime folder
// (<system root>/run/corvane), which only root may change and every user may read, and which a
// read-only or full disk does not reach.
namespace corvane::platform {

struct ServiceHostEnd {
    // The session the host ran in.
    std::string session{};
    // How its process ended; none when the process could not be started at all.
    std::optional<std::uint32_t> exit_code{};
    // The last error it reported (or why it could not be started), on one line.
    std::optional<std::string> error{};

    friend bool operator==(const ServiceHostEnd&, const ServiceHostEnd&) = default;
};

// The end as people are told it: the error and the exit code, whichever are known.
std::string host_end_text(const ServiceHostEnd& end);

// Writes the note, replacing the last one.
Status note_service_host_end(const ServiceHostEnd& end);
// None when no note is kept, or it cannot be read.
std::optional<ServiceHostEnd> service_host_end();
// Removes the note; nothing when there is none.
void forget_service_host_end();

}  // namespace corvane::platform

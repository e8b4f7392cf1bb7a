#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// A desktop as the system hands it out.
struct DesktopHandle {
    std::uintptr_t value = 0;

    friend bool operator==(const DesktopHandle&, const DesktopHandle&) = default;
};

// The desktops of the interactive window station: the normal one ("Default"), the sign-in and
// lock screen's, the secure desktop of an elevation prompt. One shows at a time, and input,
// cursor queries, screen capture and window enumeration reach only the desktop the calling thread
// is attached to.
class InputDesktops {
public:
    virtual ~InputDesktops() = default;

    // Opens the desktop that is showing, with full access; the caller closes the handle.
    virtual Result<DesktopHandle> open_input_desktop() = 0;
    // The desktop's name; an error when it cannot be read or is not valid text.
    virtual Result<std::string> desktop_name(DesktopHandle desktop) = 0;
    // Attaches the calling thread to the desktop. Fails for a thread that owns windows or hooks
    // on its present desktop.
    virtual Status set_thread_desktop(DesktopHandle desktop) = 0;
    // The desktop the calling thread is attached to; not the caller's to close.
    virtual std::optional<DesktopHandle> thread_desktop() = 0;
    virtual Status close_desktop(DesktopHandle desktop) = 0;
};

// The machine's window station. An X server shows one desktop, "Default", and never another.
std::shared_ptr<InputDesktops> system_input_desktops();

}  // namespace corvane::platform

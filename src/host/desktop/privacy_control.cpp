/*
 * Joins the process-wide covers and session lock behind one interface, holding both by reference.
 */
#include "desktop/privacy_control.hpp"

namespace corvane::host {

std::unique_ptr<PrivacyControl> host_privacy_control() {
    return std::make_unique<HostPrivacyControl>(privacy_covers(), session_lock());
}

}  // namespace corvane::host

#pragma once

#include <filesystem>

#include "corvane/platform/service_manager.hpp"

namespace corvane::platform {

// Whether this process may change what a service manager keeps in the folder: the Linux form
// of the manager's refusal to someone without administrator rights. Refused access (the folder
// is not writable for this process) is AccessDenied; a folder that is not there, Other.
ServiceResult<void> may_change(const std::filesystem::path& folder);

// Rights beyond asking for the status and the configuration are an administrator's.
inline bool changes_anything(std::uint32_t rights) {
    return (rights & ~(service_access::kQueryStatus | service_access::kQueryConfig)) != 0;
}

}  // namespace corvane::platform

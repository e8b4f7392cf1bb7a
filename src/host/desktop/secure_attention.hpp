#pragma once

#include <mutex>
#include <optional>

#include "corvane/platform/secure_attention.hpp"

// Ctrl+Alt+Del from a client, which a host under the service raises through SendSAS.
namespace corvane::host {

// Makes sure the machine policy lets services raise the secure attention sequence: a missing
// value or 0 becomes 1, and 2 becomes 3 (ease of access programs keep their right). Called once
// at start by a host that runs as LocalSystem; a failure is logged and the host goes on.
void ensure_software_sas();

// The SendSAS entry, looked up on first use and kept for the process's life.
class SendSasLookup {
public:
    // The entry, or none when sas.dll or its entry is missing (warned about once).
    const std::optional<platform::SendSas>& load_send_sas();

private:
    std::once_flag looked_up_;
    std::optional<platform::SendSas> entry_;
};

}  // namespace corvane::host

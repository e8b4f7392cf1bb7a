/*
 * Prepares the host to raise Ctrl+Alt+Del for a client: one part adjusts the machine policy, the
 * other finds the SendSAS entry of sas.dll. Failures in either are logged and not thrown, so the
 * host runs on without the feature.
 */
#include "desktop/secure_attention.hpp"

#include <string>

#include "corvane/base/log.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {

void ensure_software_sas() {
    const auto current = platform::read_software_sas_generation();
    std::uint32_t wanted = 0;
    std::string was;
    if (!current) {
        wanted = 1;
        was = "not set";
    } else if (*current == 0) {
        wanted = 1;
        was = "0";
    } else if (*current == 2) {
        // The 1 for services is added to the 2 already there, giving 3.
        wanted = 3;
        was = "2";
    } else {
        // Other values, such as 1 and 3, are left as they are and nothing is written.
        return;
    }
    if (const auto written = platform::write_software_sas_generation(wanted); !written) {
        log::warn(kInputLog, "input: could not set SoftwareSASGeneration to {} ({}): a client's Ctrl+Alt+Del will do nothing",
                  wanted, written.error());
        return;
    }
    log::info(kInputLog, "input: SoftwareSASGeneration set to {} (was {}), for a client's Ctrl+Alt+Del", wanted, was);
}

const std::optional<platform::SendSas>& SendSasLookup::load_send_sas() {
    // A failed lookup counts as done too: `entry_` stays empty and later calls return that without
    // trying again.
    std::call_once(looked_up_, [this] {
        const auto library = platform::load_sas_library();
        if (!library) {
            log::warn(kInputLog, "input: no sas.dll for Ctrl+Alt+Del ({})", library.error());
            return;
        }
        auto entry = platform::find_send_sas(*library);
        if (!entry) {
            log::warn(kInputLog, "input: sas.dll has no SendSAS for Ctrl+Alt+Del ({})", entry.error());
            return;
        }
        entry_ = std::move(*entry);
    });
    return entry_;
}

}  // namespace corvane::host

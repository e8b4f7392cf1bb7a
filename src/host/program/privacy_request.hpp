#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "state/settings.hpp"

// What `privacy` asks of the host, and how it shows the answer.
namespace corvane::host {

// The settings the words ask to change; an absent one stays as the host has it.
struct PrivacyChange {
    std::optional<bool> cover_screens{};
    std::optional<bool> lock_when_ended{};
    std::optional<std::uint32_t> idle_minutes{};

    bool any() const { return cover_screens || lock_when_ended || idle_minutes; }
    // The settings shown with the asked ones in their place.
    Settings applied_to(const Settings& shown) const;

    friend bool operator==(const PrivacyChange&, const PrivacyChange&) = default;
};

// Reads --cover-screens and --lock-when-ended ("on" or "off") and --idle-minutes (an unsigned
// 32-bit decimal number, one leading "+" allowed, at most 1440). An option that is the last
// word counts as absent.
Result<PrivacyChange> read_privacy_change(Words args);

// The three setting lines, each with its line end; the first label ends two columns after the
// other two.
std::string privacy_lines(const Settings& settings);

// Whether `privacy` asks the service's host (pipe "CorvaneHost"): when there is no "--state"
// folder and this process runs as the system account or the service is installed.
bool asks_service_host(Words args, bool local_system, bool service_installed);

}  // namespace corvane::host

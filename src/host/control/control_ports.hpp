#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_records.hpp"
#include "state/settings.hpp"

// What the control pipe reads and steers of the rest of the running host. The run loop hands
// the control state an object for each, so the pipe neither knows nor outlives their types.
namespace corvane::host {

// The link host's status, as `link_status` gives it.
struct LinkStatus {
    std::optional<std::string> service_error{};  // the last signalling service error
    bool service_connected = false;
    bool pairing_open = false;  // a pairing window exists and its deadline has not passed
    std::uint32_t sessions = 0;

    friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// The running link host: its status and its pairing window.
class ControlLink {
public:
    virtual ~ControlLink() = default;

    virtual LinkStatus link_status() = 0;
    // Opens a new pairing window, replacing any open one; gives its pairing link text.
    virtual std::string open_pairing() = 0;
    virtual void close_pairing() = 0;
    // Each acts only when the pending request is that device's.
    virtual void approve_pairing(std::string_view device_id) = 0;
    virtual void deny_pairing(std::string_view device_id) = 0;
};

// The connected client's session, as the run loop's session slot holds it.
class ControlSession {
public:
    virtual ~ControlSession() = default;

    // Takes only the session's own locks; never fails.
    virtual SessionInfo session_info() = 0;
    // "{client}: no stream" or "{client}: {w}x{h} {codec} on display {n}".
    virtual std::string status_line() = 0;
    // Queues `bye` with the reason and then closes the session; returns at once.
    virtual void send_bye_and_close(std::string_view reason) = 0;
};

// The privacy choices in force and what the covers can do.
class PrivacyControl {
public:
    virtual ~PrivacyControl() = default;

    // A copy of the settings in force, taken under their own lock.
    virtual Settings settings_in_force() = 0;
    // Puts the settings in force at once; never fails.
    virtual void apply_privacy_settings(const Settings& settings) = 0;
    // Whether this PC can cover its screens; worked out once per process.
    virtual bool covers_supported() = 0;
    virtual std::optional<std::string> current_privacy_problem() = 0;
};

}  // namespace corvane::host

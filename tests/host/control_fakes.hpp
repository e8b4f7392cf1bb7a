#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_ports.hpp"

namespace corvane::test {

using host::ControlLink;
using host::ControlSession;
using host::LinkStatus;
using host::PrivacyControl;
using host::SessionInfo;
using host::Settings;

// A link host whose status the test sets and whose pairing calls it records.
class FakeLink final : public ControlLink {
public:
    LinkStatus status;
    std::string next_link = "corvane://pair?v=1&host=test";
    std::vector<std::string> calls;

    LinkStatus link_status() override { return status; }
    // Also marks pairing as open, so that the next link_status() agrees with the call just made;
    // close_pairing undoes it.
    std::string open_pairing() override {
        calls.push_back("open");
        status.pairing_open = true;
        return next_link;
    }
    void close_pairing() override {
        calls.push_back("close");
        status.pairing_open = false;
    }
    void approve_pairing(std::string_view id) override { calls.push_back("approve " + std::string(id)); }
    void deny_pairing(std::string_view id) override { calls.push_back("deny " + std::string(id)); }
};

class FakeSession final : public ControlSession {
public:
    SessionInfo info;
    std::vector<std::string> byes;

    SessionInfo session_info() override { return info; }
    std::string status_line() override { return info.client_name + ": no stream"; }
    void send_bye_and_close(std::string_view reason) override { byes.emplace_back(reason); }
};

class FakePrivacy final : public PrivacyControl {
public:
    Settings in_force;
    bool can_cover = false;
    std::optional<std::string> problem;
    std::vector<Settings> applied;

    Settings settings_in_force() override { return in_force; }
    // The list keeps each call in order, while in_force follows the latest, so settings_in_force()
    // answers with what was just applied.
    void apply_privacy_settings(const Settings& settings) override {
        applied.push_back(settings);
        in_force = settings;
    }
    bool covers_supported() override { return can_cover; }
    std::optional<std::string> current_privacy_problem() override { return problem; }
};

// A steady clock that moves only when the test moves it.
struct ManualClock {
    // Starts an hour past the clock's epoch, so a time up to an hour before now is still not
    // negative.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    void advance(std::chrono::milliseconds by) { now += by; }
};

}  // namespace corvane::test

#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

// What the self-update thread shares with the window or the tray that holds it: the status it
// writes for people to see, and the two flags the holder writes.
namespace corvane::update {

namespace update_status {
struct Quiet {  // nothing to show
    friend bool operator==(const Quiet&, const Quiet&) = default;
};
struct Available {  // downloaded and checked; waits to be installed
    std::string version{};
    friend bool operator==(const Available&, const Available&) = default;
};
struct Updating {
    std::string version{};
    friend bool operator==(const Updating&, const Updating&) = default;
};
struct Updated {  // installed; the program starts again
    std::string version{};
    friend bool operator==(const Updated&, const Updated&) = default;
};
struct Failed {  // the error with its causes
    std::string text{};
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_status
using UpdateStatus = std::variant<update_status::Quiet, update_status::Available, update_status::Updating,
                                  update_status::Updated, update_status::Failed>;

struct UpdateState {
    std::mutex mutex;  // guards `status`; held only to copy or replace it
    UpdateStatus status{};
    // Set by the holder: an install and a restart would disturb nobody now (the window: its
    // host list is on show).
    std::atomic<bool> idle{false};
    // Set by the holder when the person asks for the offered update; taken by the thread.
    std::atomic<bool> install_now{false};
};

void set_update_status(UpdateState& state, UpdateStatus status);

// What the holder shows: a text, and whether choosing it asks for the install.
struct UpdateNotice {
    std::string text{};
    bool actionable = false;
    friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

// None while quiet; "Update to {}" (actionable), "Updating to {}…", "Updated to {}: starting
// again", or a failure's text.
std::optional<UpdateNotice> update_status_text(UpdateState& state);

}  // namespace corvane::update

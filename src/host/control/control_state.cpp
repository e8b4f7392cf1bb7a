/*
 * Keeps the records that the run loop and the pipe connections share, and copies them into a
 * `Snapshot` on request. The setters change the paired list, the pairing link and the pending
 * request under one mutex; `build_snapshot` joins these with the link's status, the session and
 * the privacy settings. Nothing here runs on a timer: an expired request, or a link whose window
 * has closed, stays stored until a snapshot drops it or a setter replaces or clears it.
 */
#include "control/control_state.hpp"

#include <algorithm>

#include "corvane/host/saved_device.hpp"

namespace corvane::host {

ControlState::ControlState(HostInfo info, ControlPorts ports) : info_(std::move(info)), ports_(std::move(ports)) {}

void ControlState::set_paired_list(const std::vector<SavedDevice>& devices, UnsavedPairings unsaved) {
    const std::lock_guard lock(mutex_);
    paired_ = devices;
    unsaved_ = std::move(unsaved);
}

void ControlState::set_pairing_link(std::string link) {
    const std::lock_guard lock(mutex_);
    pairing_link_ = std::move(link);
}

void ControlState::set_pending_request(std::string device_id, std::string name, std::string code) {
    const auto since = ports_.now();
    const std::lock_guard lock(mutex_);
    request_ = PendingRequest{std::move(device_id), std::move(name), std::move(code), since};
}

void ControlState::clear_pending_request(std::string_view device_id) {
    const std::lock_guard lock(mutex_);
    // The id is compared so that a late clear for one device leaves a newer request from another
    // in place.
    if (request_ && request_->device_id == device_id) request_.reset();
}

void ControlState::pairing_opened(std::string link) {
    const std::lock_guard lock(mutex_);
    pairing_link_ = std::move(link);
    request_.reset();
}

void ControlState::pairing_closed() {
    const std::lock_guard lock(mutex_);
    pairing_link_.reset();
    request_.reset();
}

void ControlState::forget_device(std::string_view device_id) {
    const std::lock_guard lock(mutex_);
    remove_device_records(paired_, device_id);
    if (const auto note = unsaved_.notes.find(device_id); note != unsaved_.notes.end()) unsaved_.notes.erase(note);
    // The one sentence speaks for all unsaved devices, so it stays until the last note is gone.
    if (unsaved_.notes.empty()) unsaved_.problem.reset();
}

Snapshot ControlState::build_snapshot(bool may_manage) {
    // The link's and the session slot's locks are taken and released before this state's own.
    const auto status = ports_.link->link_status();
    auto session = ports_.current_session();

    const std::lock_guard lock(mutex_);
    // Read under the lock, after the `since` of a stored request was taken, so a steady clock
    // cannot give a negative age.
    const auto now = ports_.now();
    if (!status.pairing_open) pairing_link_.reset();
    if (request_ && now - request_->since >= kRequestLifetime) request_.reset();

    Snapshot snapshot{
        .host_name = info_.host_name,
        .device_id = info_.device_id,
        .service_url = info_.service_url,
        .as_service = info_.as_service,
        .program = info_.program,
        .service_connected = status.service_connected,
        .service_error = status.service_error,
        .sessions = status.sessions,
        .pairing_open = status.pairing_open,
        .source = info_.source,
        .input = info_.input,
    };
    if (session) {
        // This call and the privacy calls below run with `mutex_` held and may take locks of their
        // own, so code holding those locks must not call into this state.
        snapshot.session = session->session_info();
        session.reset();
    }
    snapshot.paired.reserve(paired_.size());
    for (const auto& device : paired_) {
        const auto note = unsaved_.notes.find(device.device_id);
        snapshot.paired.push_back({device.device_id, device.name, device.paired_at,
                                   note == unsaved_.notes.end() ? std::nullopt : std::optional(note->second)});
    }
    snapshot.paired_problem = unsaved_.problem;
    // The link, the request with its code and the log go only to a caller who may manage the host;
    // for others they stay empty.
    if (may_manage) {
        snapshot.pairing_link = pairing_link_;
        if (request_) {
            // The cast rounds down: a request that has waited 12.4 s has 47.6 s left and shows 47,
            // and in its last second it shows 0.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(kRequestLifetime - (now - request_->since));
            snapshot.request = Request{request_->device_id, request_->name, request_->code,
                                       static_cast<std::uint32_t>(std::max<std::int64_t>(0, left.count()))};
        }
        snapshot.log = ports_.recent_log->lines();
    }
    snapshot.settings = ports_.privacy->settings_in_force();
    snapshot.can_cover = ports_.privacy->covers_supported();
    snapshot.privacy_problem = ports_.privacy->current_privacy_problem();
    snapshot.may_manage = may_manage;
    return snapshot;
}

std::shared_ptr<ControlState> new_control_state(HostInfo info, ControlPorts ports) {
    return std::make_shared<ControlState>(std::move(info), std::move(ports));
}

}  // namespace corvane::host

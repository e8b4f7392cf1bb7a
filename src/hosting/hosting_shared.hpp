#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/hosting/host_on_this_pc.hpp"
#include "corvane/hosting/hosting_services.hpp"

// The controller's state, shared by the window's handle and the controller's threads. Each
// part has a lock of its own, held for a few steps and never across a pipe exchange or a
// prompt. The one nesting is the pending list, then the view (a submission lays its request
// over the view at once); everything else takes one lock at a time, and the waker is called
// with no other lock held, so that it may read the state.
namespace corvane::hosting {

struct HostingShared {
    explicit HostingShared(HostingServices services_in) : services(std::move(services_in)) {}

    const HostingServices services;

    std::mutex pipe_name_lock;
    std::optional<std::string> pipe_name;  // of the host the last poll found

    std::mutex pending_lock;
    std::vector<HostingRequest> pending;  // only ForgetDevice and the three settings

    mutable std::mutex view_lock;
    HostingState view;

    std::mutex snapshot_lock;
    std::optional<HostFacts> snapshot;  // the host's last state answer

    std::mutex waker_lock;
    std::shared_ptr<std::function<void()>> waker;

    std::atomic<bool> watching{false};
};

// Calls the window's callback, if one is set.
void wake_window(HostingShared& shared);

// Replaces the set-up state and wakes the window when that changed the view.
void set_setup_status(HostingShared& shared, SetupStatus status);

// Clears the last request's message; wakes the window when there was one.
void clear_hosting_error(HostingShared& shared);

// The error's message and causes, each after ": ", and a full stop, as the last request's
// message; wakes the window when that changed the view.
void record_hosting_error(HostingShared& shared, const Error& error);

// Removes every pending request equal to the finished one.
void finish_hosting_request(HostingShared& shared, const HostingRequest& request);

// Whether the request waits in the pending list until it finishes (and shows meanwhile).
bool is_pending_kind(const HostingRequest& request);

// Lays every pending request over the summary, in list order.
void lay_pending_over(HostSummary& summary, const std::vector<HostingRequest>& pending);

}  // namespace corvane::hosting

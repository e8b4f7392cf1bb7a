/*
 * Keeps the update's current status and turns it into the notice to show. Setting replaces the
 * whole status and reading copies it under the same mutex, so threads may do both at once; a
 * status replaced before anyone reads it is not kept.
 */
#include "corvane/update/update_state.hpp"

#include <fmt/format.h>

#include "corvane/base/overloaded.hpp"

namespace corvane::update {

void set_update_status(UpdateState& state, UpdateStatus status) {
    std::lock_guard lock(state.mutex);
    state.status = std::move(status);
}

std::optional<UpdateNotice> update_status_text(UpdateState& state) {
    UpdateStatus status;
    {
        // Held for the copy alone: the text is formatted after the lock is released, so a thread
        // setting the status does not wait for it.
        std::lock_guard lock(state.mutex);
        status = state.status;
    }
    return std::visit(
        Overloaded{
            [](const update_status::Quiet&) -> std::optional<UpdateNotice> { return std::nullopt; },
            [](const update_status::Available& s) -> std::optional<UpdateNotice> {
                return UpdateNotice{fmt::format("Update to {}", s.version), true};
            },
            [](const update_status::Updating& s) -> std::optional<UpdateNotice> {
                return UpdateNotice{fmt::format("Updating to {}\u2026", s.version), false};
            },
            [](const update_status::Updated& s) -> std::optional<UpdateNotice> {
                return UpdateNotice{fmt::format("Updated to {}: starting again", s.version), false};
            },
            [](const update_status::Failed& s) -> std::optional<UpdateNotice> { return UpdateNotice{s.text, false}; },
        },
        status);
}

}  // namespace corvane::update

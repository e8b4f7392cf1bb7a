/*
 * Takes requests out of a list in place, by full equality or by kind, where only ForgetDevice also
 * compares its device id.
 */
#include "corvane/hosting/hosting_request.hpp"

#include <algorithm>

namespace corvane::hosting {

void remove_pending_request(std::vector<HostingRequest>& requests, const HostingRequest& request) {
    std::erase(requests, request);
}

void remove_matching_requests(std::vector<HostingRequest>& requests, const HostingRequest& finished) {
    std::erase_if(requests, [&](const HostingRequest& pending) {
        if (pending.index() != finished.index()) return false;
        if (const auto* forget = std::get_if<hosting_request::ForgetDevice>(&finished)) {
            return std::get<hosting_request::ForgetDevice>(pending).device_id == forget->device_id;
        }
        // For the other kinds the value is ignored: IdleMinutes 30 also removes a pending
        // IdleMinutes 10.
        return true;
    });
}

}  // namespace corvane::hosting

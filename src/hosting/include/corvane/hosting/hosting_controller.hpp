#pragma once

#include <memory>

#include "corvane/hosting/host_on_this_pc.hpp"
#include "corvane/hosting/hosting_services.hpp"

namespace corvane::hosting {

// Starts the controller's thread "corvane-hosting" and gives the window's handle on it. The
// thread ends once every handle is gone.
std::shared_ptr<HostOnThisPc> start_hosting(HostingServices services);

}  // namespace corvane::hosting

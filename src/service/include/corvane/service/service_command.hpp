#pragma once

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/update/update_folder.hpp"

namespace corvane::service {

// The `service` command: hands the process to the service manager with the service's entry as
// `CorvaneHost`, and returns when the service has stopped. Run from a console (no manager
// started it): "`service` is for the service manager to start (see `corvane install`)" over the reason. A
// service that could not start fails too, so that the manager counts it as a failure. The
// service's update watcher finds its folders through `places`.
Status service_command(Words args, update::UpdatePlaces places);

}  // namespace corvane::service

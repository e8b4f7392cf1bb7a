/*
 * Runs ServiceMain under the platform's service dispatcher and turns how that ended into the
 * command's status.
 */
#include "corvane/service/service_command.hpp"

#include "corvane/platform/service_dispatcher.hpp"
#include "corvane/platform/services.hpp"
#include "service_main.hpp"

namespace corvane::service {

Status service_command(Words args, update::UpdatePlaces places) {
    // Must outlive the dispatcher call, whose callback holds it by reference.
    ServiceMain service(program_service_parts({args.begin(), args.end()}, std::move(places)));
    auto ended = platform::run_service_dispatcher(platform::kServiceName,
                                                  [&](platform::ServiceRegistrar& registrar) { service.run(registrar); });
    if (!ended) {
        return fail(std::move(ended.error()).context("`service` is for the service manager to start (see `corvane install`)"));
    }
    // The dispatcher worked, but a failed start, such as NoJob, was reported with its own number
    // as the service exit code.
    if (ended->exit_code != 0) {
        return fail("the service stopped at its start (its own exit code {})", ended->service_exit_code);
    }
    return {};
}

}  // namespace corvane::service

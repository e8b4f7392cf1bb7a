#include "common/service_connect_error.hpp"

#include "common/debug_quote.hpp"
#include "corvane/base/json_reader.hpp"

namespace corvane::link {

std::string refusal_code_from_body(std::string_view body) {
    const auto value = json::read_json(body, {128, json::RepeatedKeys::LastWins});
    if (!value || !value->is_object()) return {};
    const auto error = value->find("error");
    if (error == value->end() || !error->is_string()) return {};
    return error->get<std::string>();
}

std::string fmt_service_connect_error(const ServiceConnectError& error, bool alternate) {
    switch (error.kind) {
        case ServiceConnectError::Kind::Refused:
            if (alternate) {
                return fmt::format("Refused {{\n    status: {},\n    code: {},\n}}", error.status,
                                   debug_quote(error.code));
            }
            return fmt::format("Refused {{ status: {}, code: {} }}", error.status, debug_quote(error.code));
        case ServiceConnectError::Kind::Unreachable:
            if (alternate) return fmt::format("Unreachable(\n    {},\n)", debug_quote(error.text));
            return fmt::format("Unreachable({})", debug_quote(error.text));
        case ServiceConnectError::Kind::TimedOut:
            return "TimedOut";
    }
    return {};
}

ConnectError service_refusal_error(ServiceConnectError error) {
    switch (error.kind) {
        case ServiceConnectError::Kind::Unreachable:
            return ConnectError::service_unreachable(std::move(error.text));
        case ServiceConnectError::Kind::TimedOut:
            return ConnectError::service_unreachable("timed out");
        case ServiceConnectError::Kind::Refused:
            break;
    }
    if (error.status == 404 && (error.code == "host_offline" || error.code.empty())) return ConnectError::host_offline();
    // A full room too: the service refused the seat, the host never saw this device, so the
    // refusal is no host's ("rejected by the host" would blame it, and would end a window's
    // retries as if the host had turned this device away); places free up as joiners leave.
    if (error.status == 429) {
        return ConnectError::service_unreachable(fmt::format("the service is limiting requests ({})", error.code));
    }
    return ConnectError::service_unreachable(fmt::format("the service answered {} {}", error.status, error.code));
}

}  // namespace corvane::link

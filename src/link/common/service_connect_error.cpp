#include "common/service_connect_error.hpp"

#include "common/debug_quote.hpp"
#include "corvane/base/json_reader.hpp"
#include "corvane/base/number_text.hpp"

namespace corvane::link {
namespace {

// The two forms of a service's refusal in a ServiceUnreachable text.
constexpr std::string_view kLimiting = "the service is limiting requests (";
constexpr std::string_view kAnswered = "the service answered ";
constexpr std::uint16_t kTooManyRequests = 429;

}  // namespace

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
    if (error.status == kTooManyRequests) {
        return ConnectError::service_unreachable(fmt::format("{}{})", kLimiting, error.code));
    }
    return ConnectError::service_unreachable(fmt::format("{}{} {}", kAnswered, error.status, error.code));
}

std::optional<ServiceRefusal> service_refusal(const ConnectError& error) {
    if (error.kind() != ConnectError::Kind::ServiceUnreachable) return std::nullopt;
    const std::string_view text = error.text();
    if (text.starts_with(kLimiting) && text.ends_with(')')) {
        return ServiceRefusal{kTooManyRequests, std::string(text.substr(kLimiting.size(), text.size() - kLimiting.size() - 1))};
    }
    if (!text.starts_with(kAnswered)) return std::nullopt;
    const std::string_view rest = text.substr(kAnswered.size());
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto status = parse_unsigned<std::uint16_t>(rest.substr(0, space));
    if (!status) return std::nullopt;
    return ServiceRefusal{*status, std::string(rest.substr(space + 1))};
}

}  // namespace corvane::link

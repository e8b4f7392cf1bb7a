#include "paths/candidates.hpp"

#include <fmt/format.h>

namespace corvane::link {
namespace {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
    const auto v6 = address.to_v6();
    // The scope goes in as a number: a name from the system's interface table would differ from
    // machine to machine and could not be read back.
    const auto unscoped = boost::asio::ip::address_v6(v6.to_bytes()).to_string();
    if (v6.scope_id() == 0) return fmt::format("[{}]:{}", unscoped, endpoint.port());
    return fmt::format("[{}%{}]:{}", unscoped, v6.scope_id(), endpoint.port());
}

}  // namespace

std::vector<std::string> candidates_as_text(std::span<const boost::asio::ip::udp::endpoint> candidates) {
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (const auto& candidate : candidates) texts.push_back(endpoint_text(candidate));
    return texts;
}

}  // namespace corvane::link

#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "corvane/platform/local_routes.hpp"

namespace corvane::test {

// Route tables a test sets: one answer per family (none: no route), whatever the target.
// Safe to change while another thread asks.
class FakeLocalRoutes final : public platform::LocalRoutes {
public:
    struct Query {
        boost::asio::ip::udp::endpoint bind;
        boost::asio::ip::udp::endpoint target;
    };

    void set(std::optional<boost::asio::ip::address> v4, std::optional<boost::asio::ip::address> v6);

    std::optional<boost::asio::ip::address> route_local_ip(const boost::asio::ip::udp::endpoint& bind,
                                                           const boost::asio::ip::udp::endpoint& target) override;

    std::vector<Query> queries() const;

private:
    mutable std::mutex mutex_;
    std::optional<boost::asio::ip::address> v4_;
    std::optional<boost::asio::ip::address> v6_;
    std::vector<Query> queries_;
};

}  // namespace corvane::test
